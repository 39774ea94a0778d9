#include "vyx/codegen/cost/memoization.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::codegen::cost {
namespace {

using conversion::ConversionStrategy;
using target::HardwareTarget;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kOperatorCycles = 1000;

// A model with only the four required operations. Every rearrangement is priced at `inner`
// (cycles plus the strategy's number, so that strategies give different prices) and counted.
class CountingModel : public CostModel {
 public:
  explicit CountingModel(CostEstimate inner = CostEstimate{10, 0, ExchangeFootprint{}})
      : inner_(inner) {}

  HardwareTarget target() const override { return HardwareTarget::Vyx21; }
  uint64_t operator_cycles(const OperatorDispatch&, const OperatorRequirements&,
                           std::span<const TensorType>, const TensorType&) const override {
    return kOperatorCycles;
  }
  uint64_t cast_cycles(const TensorType&, Precision) const override { return 7; }
  CostEstimate rearrangement_cost(const TensorType&, const TensorType&,
                                  ConversionStrategy strategy) const override {
    rearrangements.fetch_add(1);
    if (slow) {
      // Widens the window in which concurrent callers could compute one key twice.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (failures_left.load() > 0) {
      failures_left.fetch_sub(1);
      throw std::runtime_error("inner model failed");
    }
    CostEstimate estimate = inner_;
    if (estimate.cycles != kMax)
      estimate.cycles += static_cast<uint64_t>(strategy);
    return estimate;
  }

  mutable std::atomic<int> rearrangements{0};
  mutable std::atomic<int> failures_left{0};
  bool slow = false;

 private:
  CostEstimate inner_;
};

// A model that overrides the defaults, to show that the wrapper forwards instead of
// re-deriving them.
class OverridingModel : public CountingModel {
 public:
  uint64_t operator_exchange_cycles(const OperatorDispatch&, const OperatorRequirements&,
                                    std::span<const TensorType>, const TensorType&) const override {
    return 42;
  }
  ExchangeFootprint operator_exchange_footprint(const OperatorDispatch&,
                                                const OperatorRequirements&,
                                                std::span<const TensorType>,
                                                const TensorType&) const override {
    return ExchangeFootprint{.phases = 2, .maximum_transfer_chunks_per_tile = 5};
  }
  uint64_t deferred_input_cycles(conversion::DeferredTransform, const TensorType&,
                                 const TensorType&, const TensorType&, const OperatorDispatch&,
                                 uint64_t producer_cycles) const override {
    return producer_cycles + 1;
  }
  std::optional<CostEstimate> selected_schedule_cost(std::span<const mid::stage::Stage>,
                                                     std::span<const mid::MidValue>, uint16_t,
                                                     CostEstimate) const override {
    return std::nullopt;
  }
  bool schedule_cost_reads_named_values() const override { return true; }
};

TensorType on_tiles(uint16_t tiles, uint32_t rows = 12) {
  return TensorType({rows, 8}, Precision::F16, Layout::row_sharded(tiles));
}

TEST(MemoizedCostModelTest, ScalesInnerCyclesFromTheTensorsTilesToTheCapacity) {
  struct Case {
    std::string name;
    uint16_t capacity;
    uint16_t source_tiles;
    uint16_t destination_tiles;
    uint64_t inner_cycles;
    uint64_t cached_cycles;
  };
  const Case cases[] = {
      {"fewer tiles than capacity: ceil(80 / 3)", 8, 3, 2, 10, 27},
      {"both on the full capacity: unchanged", 8, 8, 2, 10, 10},
      {"a quarter of the capacity: four times", 64, 16, 16, 10, 40},
      {"saturated product, then divided", 8, 3, 2, kMax, kMax / 3},
      {"saturated with a divisor of 1 stays saturated", 5, 1, 1, kMax, kMax},
  };
  for (const Case& c : cases) {
    const ExchangeFootprint footprint{.phases = 3, .maximum_transfer_chunks_per_tile = 4};
    const CountingModel inner(CostEstimate{
        .cycles = c.inner_cycles, .exchange_cycles = 11, .exchange_footprint = footprint});
    const MemoizedCostModel model(inner, c.capacity);
    const CostEstimate expected{
        .cycles = c.cached_cycles, .exchange_cycles = 11, .exchange_footprint = footprint};
    // LocalKernel adds 0 to the inner cycles.
    EXPECT_EQ(model.rearrangement_cost(on_tiles(c.source_tiles), on_tiles(c.destination_tiles),
                                       ConversionStrategy::LocalKernel),
              expected)
        << c.name;
    // The scaled value is what the cache returns later.
    EXPECT_EQ(model.rearrangement_cost(on_tiles(c.source_tiles), on_tiles(c.destination_tiles),
                                       ConversionStrategy::LocalKernel),
              expected)
        << c.name;
    EXPECT_EQ(inner.rearrangements.load(), 1) << c.name;
  }
}

TEST(MemoizedCostModelTest, CachesPerWholeKey) {
  const CountingModel inner;
  const MemoizedCostModel model(inner, 4);
  const TensorType source = on_tiles(4);
  const TensorType destination = on_tiles(2);

  const CostEstimate first =
      model.rearrangement_cost(source, destination, ConversionStrategy::DirectRetile);
  EXPECT_EQ(first.cycles, 11u);
  EXPECT_EQ(model.rearrangement_cost(source, destination, ConversionStrategy::DirectRetile), first);
  EXPECT_EQ(inner.rearrangements.load(), 1);

  // Another strategy, another shape or another layout is a separate entry.
  EXPECT_EQ(model.rearrangement_cost(source, destination, ConversionStrategy::DirectLogical).cycles,
            12u);
  EXPECT_EQ(inner.rearrangements.load(), 2);
  (void)model.rearrangement_cost(on_tiles(4, 16), destination, ConversionStrategy::DirectRetile);
  EXPECT_EQ(inner.rearrangements.load(), 3);
  TensorType interleaved = destination;
  interleaved.format.layout.memory_class = MemoryClass::Interleaved;
  (void)model.rearrangement_cost(source, interleaved, ConversionStrategy::DirectRetile);
  EXPECT_EQ(inner.rearrangements.load(), 4);
  (void)model.rearrangement_cost(source, destination, ConversionStrategy::DirectLogical);
  EXPECT_EQ(inner.rearrangements.load(), 4);
}

TEST(MemoizedCostModelTest, ConcurrentRequestsForOneKeyComputeItOnce) {
  constexpr int kThreads = 8;
  CountingModel inner;
  inner.slow = true;
  const MemoizedCostModel model(inner, 8);
  const TensorType source = on_tiles(3);
  const TensorType destination = on_tiles(2);

  std::latch start(kThreads);
  std::vector<CostEstimate> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[t] = model.rearrangement_cost(source, destination, ConversionStrategy::LocalKernel);
    });
  }
  for (auto& thread : threads)
    thread.join();

  EXPECT_EQ(inner.rearrangements.load(), 1);
  for (const CostEstimate& result : results)
    EXPECT_EQ(result.cycles, 27u);
}

TEST(MemoizedCostModelTest, AFailedInnerPriceLeavesTheCacheUsable) {
  CountingModel inner;
  inner.failures_left = 1;
  const MemoizedCostModel model(inner, 8);
  const TensorType source = on_tiles(3);
  const TensorType destination = on_tiles(2);

  EXPECT_THROW((void)model.rearrangement_cost(source, destination, ConversionStrategy::LocalKernel),
               std::runtime_error);
  // Nothing was cached and the lock was released: the next request computes the price.
  EXPECT_EQ(model.rearrangement_cost(source, destination, ConversionStrategy::LocalKernel).cycles,
            27u);
  EXPECT_EQ(inner.rearrangements.load(), 2);
}

TEST(MemoizedCostModelTest, DefaultsOfARequiredOnlyModelSurviveTheWrapper) {
  const CountingModel inner;
  const MemoizedCostModel model(inner, 4);
  const OperatorDispatch dispatch = OperatorDispatch::Gelu{};
  const OperatorRequirements requirements;
  const TensorType tensor = on_tiles(4);
  const std::vector<TensorType> inputs = {tensor};
  const conversion::DeferredTransform split =
      conversion::DeferredTransform::SplitLastAxisIntoLeading{4};
  const CostEstimate planned{77, 5, ExchangeFootprint{}};

  EXPECT_EQ(model.target(), HardwareTarget::Vyx21);
  EXPECT_EQ(model.operator_cycles(dispatch, requirements, inputs, tensor), kOperatorCycles);
  EXPECT_EQ(model.cast_cycles(tensor, Precision::F32), 7u);
  EXPECT_EQ(model.operator_exchange_cycles(dispatch, requirements, inputs, tensor), 0u);
  EXPECT_EQ(model.operator_exchange_footprint(dispatch, requirements, inputs, tensor),
            ExchangeFootprint{});
  EXPECT_EQ(model.reduction_metrics(BlockedGemmPlan{}, ReductionStaging::Complete, tensor, tensor),
            PlanMetrics<MemoryEstimate>{});
  EXPECT_EQ(model.deferred_input_cycles(split, tensor, tensor, tensor, dispatch, 123), 123u);
  EXPECT_EQ(model.deferred_input_exchange_cycles(split, tensor, tensor, tensor, dispatch, 123), 0u);
  EXPECT_EQ(model.selected_schedule_cost({}, {}, 4, planned), planned);
  EXPECT_FALSE(model.schedule_cost_reads_named_values());
}

TEST(MemoizedCostModelTest, ForwardsAnInnerModelsOwnBodies) {
  const OverridingModel inner;
  const MemoizedCostModel model(inner, 4);
  const OperatorDispatch dispatch = OperatorDispatch::Gelu{};
  const TensorType tensor = on_tiles(4);
  const std::vector<TensorType> inputs = {tensor};
  const conversion::DeferredTransform split =
      conversion::DeferredTransform::SplitLastAxisIntoLeading{4};

  EXPECT_EQ(model.operator_exchange_cycles(dispatch, {}, inputs, tensor), 42u);
  EXPECT_EQ(model.operator_exchange_footprint(dispatch, {}, inputs, tensor),
            (ExchangeFootprint{.phases = 2, .maximum_transfer_chunks_per_tile = 5}));
  EXPECT_EQ(model.deferred_input_cycles(split, tensor, tensor, tensor, dispatch, 123), 124u);
  EXPECT_EQ(model.selected_schedule_cost({}, {}, 4, CostEstimate{}), std::nullopt);
  EXPECT_TRUE(model.schedule_cost_reads_named_values());
}

// Operator transition prices: inputs taken slice by slice pay for their layout conversion.
class TransitionTest : public ::testing::Test {
 protected:
  static OperandRequirement requirement(OperandMaterialization materialization) {
    return OperandRequirement{}.with_materialization(materialization);
  }

  CountingModel inner_;
  MemoizedCostModel model_{inner_, 8};
  OperatorDispatch dispatch_ = OperatorDispatch::Add{};
  TensorType output_ = on_tiles(2);
  TensorType produced_ = on_tiles(4);
  TensorType required_ = on_tiles(2);
};

TEST_F(TransitionTest, CompleteOrUnchangedInputsCostTheOperatorOnly) {
  OperatorRequirements requirements;
  requirements.inputs = {requirement(OperandMaterialization::Complete),
                         requirement(OperandMaterialization::DispatchSlices)};
  const std::vector<TensorType> sources = {produced_, required_};
  const std::vector<TensorType> inputs = {required_, required_};

  EXPECT_EQ(model_.operator_transition_cycles(dispatch_, requirements, sources, inputs, output_),
            kOperatorCycles);
  EXPECT_EQ(
      model_.operator_transition_exchange_cycles(dispatch_, requirements, sources, inputs, output_),
      0u);
  EXPECT_EQ(inner_.rearrangements.load(), 0);
}

TEST_F(TransitionTest, SlicedInputsInAnotherLayoutAddTheCachedConversion) {
  OperatorRequirements requirements;
  requirements.inputs = {requirement(OperandMaterialization::DispatchSlices)};
  // The surplus source and input beyond the one requirement are ignored.
  const std::vector<TensorType> sources = {produced_, produced_};
  const std::vector<TensorType> inputs = {required_, required_};

  const CostEstimate conversion =
      model_.layout_conversion_cost(required_.shape, required_.format.precision,
                                    produced_.format.layout, required_.format.layout);
  EXPECT_EQ(inner_.rearrangements.load(), 1);
  EXPECT_EQ(model_.operator_transition_cycles(dispatch_, requirements, sources, inputs, output_),
            kOperatorCycles + conversion.cycles);
  EXPECT_EQ(
      model_.operator_transition_exchange_cycles(dispatch_, requirements, sources, inputs, output_),
      conversion.exchange_cycles);
  // Both transition prices found the conversion in the cache.
  EXPECT_EQ(inner_.rearrangements.load(), 1);

  // The same conversion asked as a rearrangement with its strategy is the same entry.
  const auto strategy = conversion::layout_conversion_strategy(
      required_.format.precision, produced_.format.layout, required_.format.layout);
  TensorType source = required_;
  source.format.layout = produced_.format.layout;
  EXPECT_EQ(model_.rearrangement_cost(source, required_, strategy), conversion);
  EXPECT_EQ(inner_.rearrangements.load(), 1);
}

}  // namespace
}  // namespace vyx::codegen::cost
