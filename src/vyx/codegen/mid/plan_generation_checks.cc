// Randomized check of how the planner's search domain restricts what plan generation offers:
// the tile counts tried, the GEMM seeds of each count and the point-wise plans.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/mid/gemm/seeds.h"
#include "vyx/codegen/mid/plan_generation.h"
#include "vyx/support/random.h"

namespace vyx::codegen::mid::tests {

namespace {

// The half-open draw gives 0, 1 or 2, so the default branch is the 2 that permits both precisions.
// F16 comes first there, which matters because the caller takes the front as its anchor precision.
std::vector<Precision> drawn_precisions(Rng& random) {
  switch (random.half_open<uint8_t>(0, 3)) {
    case 0:
      return {Precision::F16};
    case 1:
      return {Precision::F32};
    default:
      return {Precision::F16, Precision::F32};
  }
}

template <class T>
bool contains(const std::vector<T>& values, const T& value) {
  return std::ranges::find(values, value) != values.end();
}

}  // namespace

VYX_CHECK(randomized_search_domains_filter_operator_plan_generation) {
  // The seed word is constant, so the case number in a failure message points at the same draws on
  // the next run.
  Rng random(seed_from_word("domain!!"));
  for (int c = 0; c < 128; ++c) {
    const uint16_t capacity = random.inclusive<uint16_t>(2, 64);
    // Both counts lie within 1 to capacity, so neither may be filtered out; they can coincide,
    // which the expected list below handles.
    const uint16_t first = random.inclusive<uint16_t>(1, capacity);
    const uint16_t second = random.inclusive<uint16_t>(1, capacity);
    const std::vector<Precision> precisions = drawn_precisions(random);
    const std::vector<MemoryClass> memory_classes = random.boolean()
                                                        ? std::vector{MemoryClass::Standard}
                                                        : std::vector{MemoryClass::Interleaved};

    // Capacity is at most 64, so the sum is at most 65 and the cast back from int loses nothing.
    const auto beyond = static_cast<uint16_t>(capacity + 1);
    // The requested counts mix two valid ones with a repeat, a zero and one past the capacity.
    // With capacity 8, first 4 and second 2 the list is {4, 2, 4, 0, 9}, and only {4, 2} may come
    // back.
    const PlannerSearchDomain domain =
        PlannerSearchDomain()
            .with_active_tile_counts(std::vector<uint16_t>{first, second, first, 0, beyond})
            .with_operator_precisions(OperatorClass::Gemm, precisions)
            .with_operator_precisions(OperatorClass::Gelu, precisions)
            .with_operator_precisions(OperatorClass::Add, precisions)
            .with_weight_memory_classes(memory_classes);

    const TensorShape shape{random.inclusive<uint32_t>(1, 64), random.inclusive<uint32_t>(1, 64)};
    const std::vector<uint16_t> active = domain.active_tile_counts(capacity, {shape});
    // The order of first appearance is kept, not sorted, so the vectors are compared element by
    // element.
    const std::vector<uint16_t> expected =
        first == second ? std::vector<uint16_t>{first} : std::vector<uint16_t>{first, second};
    ASSERT_EQ(active, expected) << "case " << c;

    for (const uint16_t tiles : active) {
      for (const OperatorPlan& seed : gemm::gemm_seed_plans_for_tile_count({}, tiles, domain)) {
        ASSERT_TRUE(contains(precisions, seed.requirements.inputs.at(0).format.precision))
            << "case " << c;
        ASSERT_TRUE(
            contains(memory_classes, seed.requirements.inputs.at(1).format.layout.memory_class))
            << "case " << c;
        // The output may use any active count, not necessarily the one the seed was requested for.
        ASSERT_TRUE(contains(active, seed.requirements.output.format.layout.tiling.tile_count));
      }
    }

    const Precision selected_precision = precisions.front();
    // The row extent equals the capacity, so sharding gives each tile one row. The anchor's tile
    // count is therefore the capacity, which need not be among the active counts.
    const TensorType tensor(TensorShape{capacity, random.inclusive<uint32_t>(1, 64)},
                            selected_precision, Layout::row_sharded(capacity));
    PipelineConfig config = PipelineConfig(capacity).with_search_domain(domain);
    // Point-wise generation takes its counts from this field, so it is filled with the list
    // already filtered above.
    config.resolved_active_tile_counts = active;

    // An absent AddOptions selects GELU with one input; a present one selects addition with two.
    const std::pair<std::optional<AddOptions>, std::size_t> variants[] = {
        {std::nullopt, 1},
        {AddOptions{}, 2},
    };
    for (const auto& [add, input_count] : variants) {
      const std::vector<TensorType> inputs(input_count, tensor);
      const std::vector<OperatorCandidate> plans =
          pointwise_plans(add, inputs, tensor.shape, config);
      // Without this, an empty result would skip the loop and pass unchecked.
      ASSERT_FALSE(plans.empty()) << "case " << c;
      for (const OperatorCandidate& candidate : plans) {
        const OperatorPlan& plan = candidate.compute();
        if (add.has_value()) {
          ASSERT_TRUE(plan.dispatch.is<OperatorDispatch::Add>());
        } else {
          ASSERT_TRUE(plan.dispatch.is<OperatorDispatch::Gelu>());
        }
        // Every input shares the selected precision, so no other may appear even when the domain
        // permits both.
        ASSERT_EQ(plan.requirements.output.format.precision, selected_precision);
        // Every plan but the anchor's own runs on a flat format over one of the tried counts.
        if (plan.requirements.output.format != tensor.format) {
          ASSERT_TRUE(contains(active, plan.requirements.output.format.layout.tiling.tile_count))
              << "case " << c;
        }
      }
    }
  }
}

}  // namespace vyx::codegen::mid::tests
