/*
 * Tests a caching wrapper around a cost model through hand-written inner models that count the
 * calls reaching them. Each test builds an inner model, wraps it with a tile capacity, asks the
 * wrapper for prices and then compares both the answers and the inner call counts. Rearrangement
 * prices are scaled by the capacity before they are cached, while the other prices are expected to
 * come back exactly as the inner model gave them. The wrapper works on the very object it is
 * given, so the inner model is declared first and outlives it.
 */
#include "vyx/codegen/cost/memoization.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <absl/hash/hash.h>
#include <gtest/gtest.h>

#include "vyx/support/debug_text.h"

namespace vyx::codegen::cost {
namespace {

using conversion::ConversionStrategy;
using target::HardwareTarget;

// The largest 64-bit price, used as the ceiling at which a multiplication stops instead of
// wrapping round.
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kOperatorCycles = 1000;

// A model with only the four required operations. Every rearrangement is priced at `inner`
// (cycles plus the strategy's number, so that strategies give different prices) and counted.
class CountingModel : public CostModel {
 public:
  // The default of 10 cycles keeps the expected numbers small: a strategy numbered 1 costs 11
  // before scaling, and one numbered 0 costs 10.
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
    // Counted before the sleep and before a possible throw, so a failed request is included in the
    // total. The failure test relies on this when it expects 2.
    rearrangements.fetch_add(1);
    if (slow) {
      // Widens the window in which concurrent callers could compute one key twice.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Each throw uses up one planned failure, so a test that sets 1 sees the first call fail and
    // the second succeed.
    if (failures_left.load() > 0) {
      failures_left.fetch_sub(1);
      throw std::runtime_error("inner model failed");
    }
    CostEstimate estimate = inner_;
    // Adding a strategy number to the largest value would wrap to a tiny price, so a saturated
    // estimate is passed on as it is.
    if (estimate.cycles != kSaturated)
      estimate.cycles += static_cast<uint64_t>(strategy);
    return estimate;
  }

  // Mutable because the pricing methods are const, and atomic because the concurrency test may
  // enter them from several threads.
  mutable std::atomic<int> rearrangements{0};
  mutable std::atomic<int> failures_left{0};
  // A plain bool is enough as long as it is set before the threads start and left alone while they
  // run.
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
    // Any value other than 0 would do here, since 0 is what a model without this override answers
    // through the wrapper.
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
    // The default hands the producer's cycles back unchanged, so adding 1 makes the override
    // visible: 123 becomes 124.
    return producer_cycles + 1;
  }
  std::optional<CostEstimate> selected_schedule_cost(std::span<const mid::stage::Stage>,
                                                     std::span<const mid::MidValue>, uint16_t,
                                                     CostEstimate) const override {
    // The default returns the planned estimate it was given, so an empty optional can only have
    // come from this body.
    return std::nullopt;
  }
  bool schedule_cost_reads_named_values() const override { return true; }
};

// Builds an F16 tensor of rows x 8, sharded by rows over the given tiles. Changing only `tiles`
// alters the layout and changing only `rows` alters the shape, which lets the tests vary one part
// of a cache key at a time.
TensorType on_tiles(uint16_t tiles, uint32_t rows = 12) {
  return TensorType({rows, 8}, Precision::F16, Layout::row_sharded(tiles));
}

// The expected price is ceil(inner cycles x capacity / tiles), where the tiles are the source's
// count, in these rows at least as large as the destination's. With capacity 8 and 3 source tiles,
// 10 cycles become ceil(80 / 3) = 27.
TEST(MemoizedCostModelTest, ScalesInnerCyclesFromTheTensorsTilesToTheCapacity) {
  struct Case {
    std::string name;
    uint16_t capacity;
    uint16_t source_tiles;
    uint16_t destination_tiles;
    uint64_t inner_cycles;
    uint64_t cached_cycles;
  };
  // The saturated rows fix the order of the arithmetic: the product is clamped first and the
  // clamped value is divided afterwards. With 3 tiles the result is therefore a third of the
  // largest value, while a divisor of 1 leaves it at the ceiling. The largest 64-bit value divides
  // evenly by 3, so rounding up does not change that row.
  const Case cases[] = {
      {"fewer tiles than capacity: ceil(80 / 3)", 8, 3, 2, 10, 27},
      {"both on the full capacity: unchanged", 8, 8, 2, 10, 10},
      {"a quarter of the capacity: four times", 64, 16, 16, 10, 40},
      {"saturated product, then divided", 8, 3, 2, kSaturated, kSaturated / 3},
      {"saturated with a divisor of 1 stays saturated", 5, 1, 1, kSaturated, kSaturated},
  };
  for (const Case& c : cases) {
    // Non-zero exchange figures show that only the cycles are scaled; the 11 exchange cycles and
    // the footprint must come back untouched.
    const ExchangeFootprint footprint{.phases = 3, .maximum_transfer_chunks_per_tile = 4};
    const CountingModel inner(CostEstimate{
        .cycles = c.inner_cycles, .exchange_cycles = 11, .exchange_footprint = footprint});
    // Each case gets its own inner model and wrapper, so the cache starts empty and the call count
    // belongs to that case alone.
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
    // Two requests and one inner call: the second answer came from the cache, and it was not
    // scaled a second time.
    EXPECT_EQ(inner.rearrangements.load(), 1) << c.name;
  }
}

// The source fills the capacity, 4 tiles of 4, so the scale factor is 1 and the prices are simply
// 10 plus the strategy's number. The running call count rises by one for each new key and stays
// put for a repeated one.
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
  // Only the memory class differs from `destination`, so a key that compared just shape, precision
  // and tile count would wrongly return the earlier price and leave the count at 3.
  TensorType interleaved = destination;
  interleaved.format.layout.memory_class = MemoryClass::Interleaved;
  (void)model.rearrangement_cost(source, interleaved, ConversionStrategy::DirectRetile);
  EXPECT_EQ(inner.rearrangements.load(), 4);
  (void)model.rearrangement_cost(source, destination, ConversionStrategy::DirectLogical);
  // Asking for DirectLogical again finds the entry made before the other keys were added, so later
  // insertions did not displace it.
  EXPECT_EQ(inner.rearrangements.load(), 4);
}

// Eight threads ask for the same missing key together while the inner model sleeps 20 ms per call.
// A cache that looked up, computed and stored without making the other callers wait would very
// likely call the inner model more than once.
TEST(MemoizedCostModelTest, ConcurrentRequestsForOneKeyComputeItOnce) {
  constexpr int kThreads = 8;
  CountingModel inner;
  inner.slow = true;
  const MemoizedCostModel model(inner, 8);
  const TensorType source = on_tiles(3);
  const TensorType destination = on_tiles(2);

  // Holds each thread until all eight have arrived, so that the requests overlap instead of
  // running one after another as the threads are created.
  std::latch start(kThreads);
  std::vector<CostEstimate> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread writes only its
    // own slot of `results`, which was sized beforehand, so the writes need no lock.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[t] = model.rearrangement_cost(source, destination, ConversionStrategy::LocalKernel);
    });
  }
  // Joining before the checks makes the threads' writes visible here and keeps the captured locals
  // alive until the last thread has finished.
  for (auto& thread : threads)
    thread.join();

  EXPECT_EQ(inner.rearrangements.load(), 1);
  // Ten cycles on 3 of 8 tiles give ceil(80 / 3) = 27, and the threads that waited must see the
  // same scaled price as the one that computed it.
  for (const CostEstimate& result : results)
    EXPECT_EQ(result.cycles, 27u);
}

// An exception from the inner model must reach the caller without leaving behind a half-made entry
// or a held lock. If the lock stayed held, the second request would hang instead of returning 27.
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
  // One call that threw plus one that succeeded. A count of 1 would mean that the failed request
  // had left something in the cache.
  EXPECT_EQ(inner.rearrangements.load(), 2);
}

// The inner model leaves the optional questions to the interface's defaults, and the wrapper must
// give those same answers: zero exchange, empty metrics, the producer's cycles unchanged and the
// planned schedule cost as it was passed in.
TEST(MemoizedCostModelTest, DefaultsOfARequiredOnlyModelSurviveTheWrapper) {
  const CountingModel inner;
  const MemoizedCostModel model(inner, 4);
  const OperatorDispatch dispatch = OperatorDispatch::Gelu{};
  const OperatorRequirements requirements;
  const TensorType tensor = on_tiles(4);
  const std::vector<TensorType> inputs = {tensor};
  const conversion::DeferredTransform split =
      conversion::DeferredTransform::SplitLastAxisIntoLeading{4};
  // Distinct non-zero figures, so that getting them back shows the planned estimate was handed
  // through rather than replaced by an empty one.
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

// The counterpart of the defaults test. Each expected value differs from the default answer, so a
// wrapper that fell back on the interface's own body instead of calling the inner model would fail
// here.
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

// Answers every pure question with a number mixed from all of its arguments and counts the
// questions per operation, so a cache entry keyed by less than the whole question answers
// another question's number.
class MixingModel final : public CountingModel {
 public:
  // Copies the span into a vector, which hashes by its elements, so the input tensors themselves
  // enter the mixed number.
  static std::vector<TensorType> listed(std::span<const TensorType> inputs) {
    return {inputs.begin(), inputs.end()};
  }

  using Counts = std::map<std::string, int>;

  uint64_t operator_cycles(const OperatorDispatch& dispatch,
                           const OperatorRequirements& requirements,
                           std::span<const TensorType> inputs,
                           const TensorType& output) const override {
    return mix("operator_cycles", dispatch, requirements, listed(inputs), output);
  }
  uint64_t operator_exchange_cycles(const OperatorDispatch& dispatch,
                                    const OperatorRequirements& requirements,
                                    std::span<const TensorType> inputs,
                                    const TensorType& output) const override {
    return mix("operator_exchange_cycles", dispatch, requirements, listed(inputs), output);
  }
  ExchangeFootprint operator_exchange_footprint(const OperatorDispatch& dispatch,
                                                const OperatorRequirements& requirements,
                                                std::span<const TensorType> inputs,
                                                const TensorType& output) const override {
    return {.phases =
                mix("operator_exchange_footprint", dispatch, requirements, listed(inputs), output),
            .maximum_transfer_chunks_per_tile = 1};
  }
  MemoryEstimate operator_memory_estimate(const OperatorDispatch& dispatch,
                                          const OperatorRequirements& requirements,
                                          std::span<const TensorType> inputs,
                                          const TensorType& output) const override {
    return {.maximum_standard_temporary_allocation =
                mix("operator_memory_estimate", dispatch, requirements, listed(inputs), output)};
  }
  PlanMetrics<MemoryEstimate> reduction_metrics(const BlockedGemmPlan& plan,
                                                ReductionStaging staging, const TensorType& partial,
                                                const TensorType& output) const override {
    PlanMetrics<MemoryEstimate> metrics;
    // One field carries the mixed number, which is enough to tell two answers apart; the rest of
    // the metrics stay at their defaults.
    metrics.cost.cycles = mix("reduction_metrics", plan, staging, partial, output);
    return metrics;
  }
  uint64_t deferred_input_cycles(conversion::DeferredTransform transform, const TensorType& source,
                                 const TensorType& logical_output, const TensorType& consumer_input,
                                 const OperatorDispatch& consumer_dispatch,
                                 uint64_t producer_cycles) const override {
    return mix("deferred_input_cycles", transform, source, logical_output, consumer_input,
               consumer_dispatch, producer_cycles);
  }
  uint64_t deferred_input_exchange_cycles(conversion::DeferredTransform transform,
                                          const TensorType& source,
                                          const TensorType& logical_output,
                                          const TensorType& consumer_input,
                                          const OperatorDispatch& consumer_dispatch,
                                          uint64_t producer_cycles) const override {
    return mix("deferred_input_exchange_cycles", transform, source, logical_output, consumer_input,
               consumer_dispatch, producer_cycles);
  }
  uint64_t cast_cycles(const TensorType& input, Precision to) const override {
    return mix("cast_cycles", input, to);
  }
  MemoryEstimate conversion_memory_estimate(const TensorType& input, const TensorType& output,
                                            ConversionStrategy strategy) const override {
    return {.maximum_standard_temporary_allocation =
                mix("conversion_memory_estimate", input, output, strategy)};
  }
  MemoryUsage allocation_memory_estimate(
      const TensorType& type, const AllocationRequirements& requirements) const override {
    return {.standard = mix("allocation_memory_estimate", type, requirements)};
  }

  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  [[nodiscard]] Counts counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  // Counts the call under the operation's name, then hashes the arguments in order. The name is
  // not part of the hash, so two operations with equal arguments give equal numbers; only the
  // counts keep them apart.
  template <class... Args>
  uint64_t mix(const std::string& operation, const Args&... args) const {
    {
      // The inner block releases the mutex before the hashing, which touches no shared state.
      const std::lock_guard lock(mutex_);
      ++counts_[operation];
    }
    // Abseil's hash is stable only within one run of the program, so the tests compare the numbers
    // of two models and never a literal. The tuple holds references, which is fine because it is
    // used up before `mix` returns.
    return absl::Hash<std::tuple<const Args&...>>{}(std::tie(args...));
  }

  mutable std::mutex mutex_;
  mutable Counts counts_;
};

// One question to the model: its operation, and its arguments with field `changed` (0 for
// none) replaced by another value.
struct Question {
  // Must match the name the mixing model counts under, because the test looks the count up by this
  // string.
  std::string operation;
  // The number of arguments that can be replaced. They are numbered from 1, which leaves 0 for the
  // unchanged question.
  int fields;
  // Answers are rendered as text so that questions with different result types can share one
  // signature and be compared in the same way.
  std::function<std::string(const CostModel&, int changed)> ask;
};

// Lists the questions whose answers depend only on their arguments. A new argument needs a further
// numbered `pick` and a higher field count, or the test will not notice when the cache key leaves
// it out.
std::vector<Question> pure_questions() {
  // Returns `other` for the one field being changed and `base` for the rest. Both values are built
  // on each call, and they must share a common type.
  const auto pick = [](int changed, int field, auto base, auto other) {
    return changed == field ? other : base;
  };
  // Builds the question for the four operations that take a dispatch, requirements, inputs and an
  // output; `answer` supplies the member to call. Asking with `changed` set to 3, for example,
  // replaces only the inputs, 12 rows becoming 16.
  const auto operator_question = [pick](std::string operation, auto answer) {
    return Question{
        operation, 4, [pick, answer](const CostModel& model, int changed) {
          OperatorRequirements other_requirements;
          // One default operand against an empty list is the smallest change that makes the two
          // requirements unequal.
          other_requirements.inputs.emplace_back();
          const std::vector<TensorType> inputs =
              pick(changed, 3, std::vector{on_tiles(4)}, std::vector{on_tiles(4, 16)});
          // Gelu and Add are separate types, so both are wrapped in OperatorDispatch first; `pick`
          // could not otherwise choose between them.
          return debug_text(answer(model,
                                   pick(changed, 1, OperatorDispatch(OperatorDispatch::Gelu{}),
                                        OperatorDispatch(OperatorDispatch::Add{})),
                                   pick(changed, 2, OperatorRequirements{}, other_requirements),
                                   inputs, pick(changed, 4, on_tiles(4), on_tiles(2))));
        }};
  };
  const auto deferred_question = [pick](std::string operation, auto answer) {
    return Question{
        operation, 6, [pick, answer](const CostModel& model, int changed) {
          using Split = conversion::DeferredTransform::SplitLastAxisIntoLeading;
          // Some base tensors are equal, such as the source and the logical output, so each is
          // varied in turn to show that the cache keeps all the positions in its key.
          return debug_text(answer(model,
                                   pick(changed, 1, conversion::DeferredTransform(Split{4}),
                                        conversion::DeferredTransform(Split{2})),
                                   pick(changed, 2, on_tiles(4), on_tiles(2)),
                                   pick(changed, 3, on_tiles(4), on_tiles(4, 16)),
                                   pick(changed, 4, on_tiles(8), on_tiles(2)),
                                   pick(changed, 5, OperatorDispatch(OperatorDispatch::Gelu{}),
                                        OperatorDispatch(OperatorDispatch::Add{})),
                                   pick(changed, 6, uint64_t{123}, uint64_t{124})));
        }};
  };
  BlockedGemmPlan other_plan;
  // A single value deep inside the plan is changed, so a key built from only the plan's outer
  // parts would give the wrong answer.
  other_plan.geometry.block.inner = 32;
  return {
      operator_question(
          "operator_cycles",
          [](const CostModel& m, const auto&... a) { return m.operator_cycles(a...); }),
      operator_question(
          "operator_exchange_cycles",
          [](const CostModel& m, const auto&... a) { return m.operator_exchange_cycles(a...); }),
      operator_question(
          "operator_exchange_footprint",
          [](const CostModel& m, const auto&... a) { return m.operator_exchange_footprint(a...); }),
      operator_question(
          "operator_memory_estimate",
          [](const CostModel& m, const auto&... a) { return m.operator_memory_estimate(a...); }),
      Question{"reduction_metrics", 4,
               [pick, other_plan](const CostModel& model, int changed) {
                 // The partial and output tensors start out equal; the first is changed in its
                 // layout and the second in its shape, so each has to be in the key on its own.
                 return debug_text(model.reduction_metrics(
                     pick(changed, 1, BlockedGemmPlan{}, other_plan),
                     pick(changed, 2, ReductionStaging::Complete, ReductionStaging::Streamed),
                     pick(changed, 3, on_tiles(4), on_tiles(2)),
                     pick(changed, 4, on_tiles(4), on_tiles(4, 16))));
               }},
      deferred_question(
          "deferred_input_cycles",
          [](const CostModel& m, const auto&... a) { return m.deferred_input_cycles(a...); }),
      deferred_question("deferred_input_exchange_cycles",
                        [](const CostModel& m, const auto&... a) {
                          return m.deferred_input_exchange_cycles(a...);
                        }),
      Question{"cast_cycles", 2,
               [pick](const CostModel& model, int changed) {
                 return debug_text(
                     model.cast_cycles(pick(changed, 1, on_tiles(4), on_tiles(2)),
                                       pick(changed, 2, Precision::F32, Precision::F16)));
               }},
      Question{"allocation_memory_estimate", 2,
               [pick](const CostModel& model, int changed) {
                 AllocationRequirements other;
                 other.access_tail_bytes = 8;
                 return debug_text(model.allocation_memory_estimate(
                     pick(changed, 1, on_tiles(4), on_tiles(2)),
                     pick(changed, 2, AllocationRequirements{}, other)));
               }},
      Question{"conversion_memory_estimate", 3,
               [pick](const CostModel& model, int changed) {
                 return debug_text(model.conversion_memory_estimate(
                     pick(changed, 1, on_tiles(4), on_tiles(2)),
                     pick(changed, 2, on_tiles(8), on_tiles(8, 16)),
                     pick(changed, 3, ConversionStrategy::DirectRetile,
                          ConversionStrategy::LocalKernel)));
               }},
  };
}

// Compares the wrapper with a separate, uncached model that mixes numbers in the same way. An
// argument missing from the key would show up twice: as an answer belonging to another question,
// and as an inner count that is too low.
TEST(MemoizedCostModelTest, EveryPureQuestionIsAskedOnceAndAnsweredAsAFreshOne) {
  for (const Question& question : pure_questions()) {
    SCOPED_TRACE(question.operation);
    const MixingModel fresh;
    const MixingModel inner;
    const MemoizedCostModel model(inner, 8);
    // The unchanged question and one question per changed field, each asked twice.
    for (int round = 0; round < 2; ++round) {
      for (int changed = 0; changed <= question.fields; ++changed) {
        SCOPED_TRACE(changed);
        EXPECT_EQ(question.ask(model, changed), question.ask(fresh, changed));
      }
    }
    // Every distinct question reached the inner model once. The prices of an operator plan
    // are worked out together, so asking one of them asks all four.
    EXPECT_EQ(inner.counts().at(question.operation), question.fields + 1);
    // The uncached model is reached on each ask, which confirms that the questions really were
    // repeated. An operation with 4 fields gives 5 distinct questions, so 5 inner calls against 10
    // here.
    EXPECT_EQ(fresh.counts().at(question.operation), 2 * (question.fields + 1));
  }
}

// Operator transition prices: inputs taken slice by slice pay for their layout conversion.
class TransitionTest : public ::testing::Test {
 protected:
  static OperandRequirement requirement(OperandMaterialization materialization) {
    return OperandRequirement{}.with_materialization(materialization);
  }

  // Declared before `model_` because members are initialised in declaration order and the wrapper
  // is built on this object.
  CountingModel inner_;
  MemoizedCostModel model_{inner_, 8};
  OperatorDispatch dispatch_ = OperatorDispatch::Add{};
  TensorType output_ = on_tiles(2);
  // Same shape and precision as `required_` but spread over 4 tiles instead of 2, so going from
  // one to the other is purely a change of layout.
  TensorType produced_ = on_tiles(4);
  TensorType required_ = on_tiles(2);
};

// Covers the two ways to avoid the extra charge: the first input changes layout but is taken
// complete, and the second is taken in slices but already has the required layout. Neither may ask
// for a conversion, hence the count of 0.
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
  // The second pair also differs in layout, so if it were charged the cycles would include the
  // conversion twice. The call count would not reveal that, because both pairs share one cache
  // entry.
  const std::vector<TensorType> inputs = {required_, required_};

  // Asking for the conversion first fills the cache, so the transition prices that follow can be
  // checked for reuse as well as for their sums.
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
  // The required tensor with the produced layout, which is the source that a pure layout
  // conversion stands for. Its shape and precision have to match the destination's for the key to
  // be the same.
  TensorType source = required_;
  source.format.layout = produced_.format.layout;
  EXPECT_EQ(model_.rearrangement_cost(source, required_, strategy), conversion);
  EXPECT_EQ(inner_.rearrangements.load(), 1);
}

// The combined call must agree with the separate ones field by field. One input is sliced and one
// complete, so exactly one conversion is added to the operator's own cost.
TEST_F(TransitionTest, StepPricesAreTheFourPricesAskedApart) {
  OperatorRequirements requirements;
  requirements.inputs = {requirement(OperandMaterialization::DispatchSlices),
                         requirement(OperandMaterialization::Complete)};
  const std::vector<TensorType> sources = {produced_, produced_};
  const std::vector<TensorType> inputs = {required_, required_};

  const OperatorStepPrices together =
      model_.operator_step_prices(dispatch_, requirements, sources, inputs, output_);
  // The interface's own answer asks each price apart, through the same cache.
  const OperatorStepPrices apart =
      model_.CostModel::operator_step_prices(dispatch_, requirements, sources, inputs, output_);
  EXPECT_EQ(together, apart);
  EXPECT_EQ(together.cycles,
            model_.operator_transition_cycles(dispatch_, requirements, sources, inputs, output_));
  // Guards against an empty agreement: if both paths left the conversion out, they would still be
  // equal at 1000 cycles.
  EXPECT_GT(together.cycles, kOperatorCycles);
  EXPECT_EQ(together.memory,
            model_.operator_memory_estimate(dispatch_, requirements, inputs, output_));
  // The combined, the separate and the single calls all share the one conversion entry, so the
  // inner model priced it once.
  EXPECT_EQ(inner_.rearrangements.load(), 1);
}

}  // namespace
}  // namespace vyx::codegen::cost
