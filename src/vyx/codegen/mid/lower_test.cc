#include "vyx/codegen/mid/lower.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/mid/beam_test_support.h"
#include "vyx/codegen/mid/expansion.h"
#include "vyx/diag/diag.h"
#include "vyx/support/assert.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::mid {
namespace {

using test_support::f16;
using test_support::field_names;
using test_support::PlanningFixture;

// The chip's prices, except that the explicit schedules of finalists are priced by `verdict`:
// it receives the number of the pricing call (counted from 0; only the calling thread prices
// schedules) and the chip's own price, and returns the price or none to refuse the schedule.
// Such a verdict depends on the order of the calls, so the model never lets planning share its
// schedule prices.
class ScheduleVerdicts final : public cost::CostModel {
 public:
  using Verdict =
      std::function<std::optional<CostEstimate>(std::size_t call, std::optional<CostEstimate>)>;
  // A verdict on the schedule itself and the chip's price, which may be shared or not.
  using Rule = std::function<std::optional<CostEstimate>(std::span<const stage::Stage>,
                                                         std::optional<CostEstimate>)>;
  explicit ScheduleVerdicts(Verdict verdict) : verdict_(std::move(verdict)) {}
  // `chip_floor`: the model bounds its prices by the chip's schedule floor, which only a rule
  // that never prices below the chip may do.
  ScheduleVerdicts(Rule rule, bool shares, bool chip_floor = false)
      : rule_(std::move(rule)), shares_(shares), chip_floor_(chip_floor) {}

  // Refuses the schedule pricing calls numbered in `refused`, keeps the chip's price otherwise.
  static ScheduleVerdicts refusing(std::vector<std::size_t> refused) {
    return ScheduleVerdicts([refused](std::size_t call, std::optional<CostEstimate> chip) {
      return std::ranges::find(refused, call) != refused.end() ? std::nullopt : chip;
    });
  }

  [[nodiscard]] target::HardwareTarget target() const override { return chip_.target(); }
  [[nodiscard]] std::optional<CostEstimate> selected_schedule_cost(
      std::span<const stage::Stage> stages, std::span<const MidValue> values, uint16_t tile_count,
      CostEstimate planned) const override {
    const std::size_t call = calls_++;
    const std::optional<CostEstimate> chip =
        chip_.selected_schedule_cost(stages, values, tile_count, planned);
    if (!rule_)
      return verdict_(call, chip);
    // A model that shares its prices may be asked from several threads at once.
    const std::scoped_lock lock(rule_mutex_);
    return rule_(stages, chip);
  }
  [[nodiscard]] uint64_t selected_schedule_floor(std::span<const stage::Stage> stages,
                                                 uint16_t tile_count) const override {
    return chip_floor_ ? chip_.selected_schedule_floor(stages, tile_count) : 0;
  }
  [[nodiscard]] bool schedule_cost_reads_named_values() const override { return shares_; }
  // How many schedule prices were asked of the model.
  [[nodiscard]] std::size_t calls() const { return calls_; }
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch& dispatch,
                                         const OperatorRequirements& requirements,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output) const override {
    return chip_.operator_cycles(dispatch, requirements, inputs, output);
  }
  [[nodiscard]] uint64_t operator_exchange_cycles(const OperatorDispatch& dispatch,
                                                  const OperatorRequirements& requirements,
                                                  std::span<const TensorType> inputs,
                                                  const TensorType& output) const override {
    return chip_.operator_exchange_cycles(dispatch, requirements, inputs, output);
  }
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(
      const OperatorDispatch& dispatch, const OperatorRequirements& requirements,
      std::span<const TensorType> inputs, const TensorType& output) const override {
    return chip_.operator_exchange_footprint(dispatch, requirements, inputs, output);
  }
  [[nodiscard]] PlanMetrics<MemoryEstimate> reduction_metrics(
      const BlockedGemmPlan& plan, ReductionStaging staging, const TensorType& partial,
      const TensorType& output) const override {
    return chip_.reduction_metrics(plan, staging, partial, output);
  }
  [[nodiscard]] uint64_t deferred_input_cycles(conversion::DeferredTransform transform,
                                               const TensorType& source,
                                               const TensorType& logical_output,
                                               const TensorType& consumer_input,
                                               const OperatorDispatch& consumer_dispatch,
                                               uint64_t producer_cycles) const override {
    return chip_.deferred_input_cycles(transform, source, logical_output, consumer_input,
                                       consumer_dispatch, producer_cycles);
  }
  [[nodiscard]] uint64_t deferred_input_exchange_cycles(conversion::DeferredTransform transform,
                                                        const TensorType& source,
                                                        const TensorType& logical_output,
                                                        const TensorType& consumer_input,
                                                        const OperatorDispatch& consumer_dispatch,
                                                        uint64_t producer_cycles) const override {
    return chip_.deferred_input_exchange_cycles(transform, source, logical_output, consumer_input,
                                                consumer_dispatch, producer_cycles);
  }
  [[nodiscard]] uint64_t cast_cycles(const TensorType& input, Precision to) const override {
    return chip_.cast_cycles(input, to);
  }
  [[nodiscard]] CostEstimate layout_conversion_cost(const TensorShape& shape, Precision precision,
                                                    const Layout& from,
                                                    const Layout& to) const override {
    return chip_.layout_conversion_cost(shape, precision, from, to);
  }
  [[nodiscard]] CostEstimate rearrangement_cost(
      const TensorType& source, const TensorType& destination,
      conversion::ConversionStrategy strategy) const override {
    return chip_.rearrangement_cost(source, destination, strategy);
  }

 private:
  cost::Vyx21CostModel chip_;
  Verdict verdict_;
  Rule rule_;
  bool shares_ = false;
  bool chip_floor_ = false;
  mutable std::atomic<std::size_t> calls_ = 0;
  mutable std::mutex rule_mutex_;
};

// A graph with the configuration it is planned under.
struct Planning {
  // Many graphs here hold additions, whose device kernel is missing, to exercise the search: the
  // planner may call any kernel.
  explicit Planning(uint16_t tiles) : config(tiles) {
    config.search_domain.planned_kernels = PlannedKernels::Any;
  }

  // A graph input the planner places, in F16.
  ValueId automatic(std::string_view name, std::initializer_list<uint32_t> dims,
                    bool parameter = false) {
    const ValueId value = *(parameter ? graph.parameter(name, dims) : graph.host_input(name, dims));
    config = std::move(config).with_automatic_input(value, Precision::F16);
    return value;
  }
  // A graph input in a fixed format.
  ValueId fixed(std::string_view name, std::initializer_list<uint32_t> dims, TensorFormat format) {
    const ValueId value = *graph.host_input(name, dims);
    config = std::move(config).with_input(value, std::move(format));
    return value;
  }
  void outputs(std::vector<ValueId> values) {
    VYX_ASSERT(graph.set_outputs(std::move(values)).has_value(), "test outputs are graph values");
  }

  ComputeGraph graph;
  PipelineConfig config;
};

// x [1, m, k] times a parameter [k, n] on `tiles` tiles, both inputs automatic.
Planning gemm_graph(uint16_t tiles, uint32_t m, uint32_t k, uint32_t n) {
  Planning planning(tiles);
  const ValueId x = planning.automatic("x", {1, m, k});
  const ValueId w = planning.automatic("w", {k, n}, true);
  planning.outputs({*planning.graph.gemm(x, w)});
  return planning;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    result.push_back(line);
  return result;
}

bool has_schedule(const MidGraph& graph) {
  return std::ranges::any_of(graph.operations, [](const MidOperation& operation) {
    return operation.kind.is<MidOperationKind::Schedule>();
  });
}

// ---------------------------------------------------------------------------------------------
// Bad input

struct BadInput {
  std::string name;
  std::function<Planning()> build;
  std::function<bool(const LoweringError&)> expected;
};

std::function<bool(const LoweringError&)> is_error(LoweringError expected) {
  return [expected](const LoweringError& error) { return error == expected; };
}

TEST(Lower, BadInputFailsWithItsErrorAndNeverCrashes) {
  const OperationId first = OperationId::from_index(0);
  const std::vector<BadInput> cases = {
      {"no tiles: refused before the input without a format is read",
       [] {
         Planning p(0);
         const ValueId x = *p.graph.host_input("x", {64, 64});
         p.outputs({*p.graph.gelu(x)});
         return p;
       },
       is_error(LoweringError::EmptyTileGroup{})},
      {"an input without a format",
       [] {
         Planning p(16);
         const ValueId x = p.automatic("x", {64, 64});
         const ValueId y = *p.graph.host_input("y", {64, 64});
         p.outputs({*p.graph.add(x, y)});
         return p;
       },
       is_error(LoweringError::MissingInputType{ValueId::from_index(1)})},
      {"an input fixed over more tiles than configured",
       [] {
         Planning p(64);
         const ValueId x = *p.graph.host_input("x", {256, 64});
         const ValueId w = p.automatic("w", {64, 64}, true);
         p.config.inputs.insert_or_assign(x,
                                          TensorFormat{Precision::F16, Layout::row_sharded(128)});
         p.outputs({*p.graph.gemm(x, w)});
         return p;
       },
       is_error(LoweringError::InputTileCount{ValueId::from_index(0), 128, 64})},
      {"a parameter fixed over no tiles",
       [] {
         Planning p(4);
         const ValueId x = p.automatic("x", {16, 64});
         const ValueId w = *p.graph.parameter("w", {64, 64});
         p.config.inputs.insert_or_assign(w, TensorFormat{Precision::F16, Layout::row_sharded(0)});
         p.outputs({*p.graph.gemm(x, w)});
         return p;
       },
       is_error(LoweringError::InputTileCount{ValueId::from_index(1), 0, 4})},
      {"per-batch weights",
       [] {
         Planning p(16);
         const ValueId x = p.automatic("x", {2, 64, 64});
         const ValueId w = p.automatic("w", {2, 64, 64}, true);
         p.outputs({*p.graph.gemm(x, w)});
         return p;
       },
       is_error(LoweringError::UnsupportedGemmBatching{first})},
      {"causal attention",
       [] {
         Planning p(16);
         const ValueId q = p.automatic("q", {4, 64, 64});
         p.outputs({*p.graph.flash_attention_with_options(
             q, q, q, AttentionOptions{.causal = true, .scale = {}})});
         return p;
       },
       is_error(LoweringError::NoCandidate{first})},
      {"transposed GEMM",
       [] {
         Planning p(16);
         const ValueId x = p.automatic("x", {1, 64, 64});
         const ValueId w = p.automatic("w", {64, 64}, true);
         p.outputs({*p.graph.gemm_with_options(
             x, w, GemmOptions{.transpose_left = false, .transpose_right = true})});
         return p;
       },
       is_error(LoweringError::NoCandidate{first})},
      {"no GELU precision",
       [] {
         Planning p(16);
         p.config.search_domain =
             std::move(p.config.search_domain)
                 .with_operator_precisions(OperatorClass::Gelu, std::vector<Precision>{});
         const ValueId x = p.automatic("x", {64, 64});
         p.outputs({*p.graph.gelu(x)});
         return p;
       },
       is_error(LoweringError::NoCandidate{first})},
      {"attention over twelve heads on too few tiles",
       [] {
         Planning p(16);
         const ValueId x = p.automatic("x", {1, 384, 768});
         const ValueId heads = *p.graph.split_heads(x, 12);
         p.outputs({*p.graph.flash_attention(heads, heads, heads)});
         return p;
       },
       is_error(LoweringError::NoCandidate{OperationId::from_index(1)})},
      {"a resident tensor leaves no room",
       [] {
         Planning p(16);
         p.config.standard_memory_reservation_bytes = 512;
         p.config.tile_memory_budget_bytes = 512 + 48 * 1024;
         const ValueId x = p.fixed("x", {256, 256}, f16(Layout::row_sharded(16)));
         const ValueId resident = p.fixed("r", {1, 2048, 256}, f16(Layout::row_sharded(16)));
         p.outputs({*p.graph.gelu(x), resident});
         return p;
       },
       [](const LoweringError& error) {
         const auto* memory = error.get_if<LoweringError::InsufficientMemory>();
         return memory != nullptr && memory->standard_reservation == 512 &&
                memory->standard > 48 * 1024;
       }},
      // A layout that does not resolve gives its tensor no size. Such an input was once read by
      // every plan as one of 2^64 - 1 bytes, and refused for memory with that figure.
      {"a fixed format that does not resolve on its shape",
       [] {
         Planning p(16);
         // Rows of a rank-3 tensor on a matrix: there is no third axis from the end.
         const ValueId x =
             p.fixed("x", {64, 64},
                     f16(Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(3), 16))));
         p.outputs({*p.graph.gelu(x)});
         return p;
       },
       is_error(LoweringError::InputLayout{
           ValueId::from_index(0), LayoutError::AxisOutOfRange{TensorAxis::FromEnd(3), 2}})},
      {"a product's left factor fixed in the attention's key-value layout, of rank 2",
       [] {
         Planning p(2);
         const ValueId x =
             p.fixed("x", {8, 6},
                     TensorFormat{Precision::F32, Layout::attention_block_major_key_value(1, 2)});
         const ValueId w = p.automatic("w", {6, 16}, true);
         p.outputs({*p.graph.gemm(x, w)});
         return p;
       },
       is_error(LoweringError::InputLayout{
           ValueId::from_index(0), LayoutError::AxisOutOfRange{TensorAxis::FromEnd(3), 2}})},
      {"a product's right factor in linear ownership of more tiles than it has grains",
       [] {
         Planning p(2);
         const ValueId x = p.automatic("x", {8, 1});
         const ValueId w = p.fixed("w", {1, 16}, f16(Layout::logical_linear(2, 16)));
         p.outputs({*p.graph.gemm(x, w)});
         return p;
       },
       [](const LoweringError& error) {
         const auto* input = error.get_if<LoweringError::InputLayout>();
         return input != nullptr && input->value == ValueId::from_index(1);
       }},
      // Linear ownership cuts rows into segments; an order that stores groups of columns
      // together has no storage for a segment that cuts one.
      {"a product's left factor in linear ownership that cuts its micro-panels",
       [] {
         Planning p(3);
         const ValueId x = p.fixed(
             "x", {16, 32}, f16(Layout::mpu_left(16, 1).with_retained_order_linear_ownership(3, 1)));
         const ValueId w = p.automatic("w", {32, 16}, true);
         p.outputs({*p.graph.gemm(x, w)});
         return p;
       },
       is_error(LoweringError::InputLinearOwnership{ValueId::from_index(0), 16})},
      {"a block-major input in linear ownership",
       [] {
         Planning p(4);
         const ValueId x = p.fixed(
             "x", {16, 32},
             f16(Layout::block_major_matrix(16, 1).with_retained_order_linear_ownership(4, 1)));
         p.outputs({*p.graph.gelu(x)});
         return p;
       },
       is_error(LoweringError::InputLinearOwnership{ValueId::from_index(0), std::nullopt})},
      {"a graph without operations whose output does not resolve on its shape",
       [] {
         Planning p(2);
         p.outputs({p.fixed("x", {8, 6}, f16(Layout::attention_query(1, 2)))});
         return p;
       },
       is_error(LoweringError::InputLayout{
           ValueId::from_index(0), LayoutError::AxisOutOfRange{TensorAxis::FromEnd(3), 2}})},
  };
  const cost::Vyx21CostModel chip;
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    const Planning planning = c.build();
    testing::internal::CaptureStderr();
    const LoweringResult<MidGraph> planned = lower(planning.graph, planning.config, chip);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(planned.has_value());
    EXPECT_TRUE(c.expected(planned.error())) << debug_text(planned.error());
  }

  Planning no_tiles(0);
  no_tiles.outputs({no_tiles.automatic("x", {8, 8})});
  EXPECT_EQ(lower_finalists(no_tiles.graph, no_tiles.config, chip, 3).error().message(),
            "mid-level lowering requires a nonzero tile count");
}

TEST(Lower, ALoopOverParameterWeightsOfThreeColumnBlocksPlansOnSixTiles) {
  // Weights [192, 192] stored once over 6 tiles: a balanced copy in 2 column partitions would
  // hold 128 and 64 columns, which no output-stationary schedule reads. Planning must find a
  // plan whose product runs as a schedule.
  Planning planning(6);
  const ValueId x = planning.automatic("x", {64, 192});
  const ValueId first = planning.automatic("w0", {192, 192}, true);
  const ValueId second = planning.automatic("w1", {192, 192}, true);
  const ValueSequenceId weights = *planning.graph.value_sequence("w", {first, second});
  const auto results = planning.graph.repeat(
      2, {*planning.graph.gelu(x)}, {}, {weights},
      [](RegionBuilder& body, const RepeatArguments& arguments) {
        return ComputeGraph::RepeatResult(
            std::vector{*body.gemm(arguments.carried.at(0), arguments.iterated.at(0))});
      });
  ASSERT_TRUE(results.has_value());
  planning.outputs(*results);

  const LoweringResult<MidGraph> planned =
      lower(planning.graph, planning.config, cost::Vyx21CostModel{});
  ASSERT_TRUE(planned.has_value()) << debug_text(planned.error());
  const auto repeat = std::ranges::find_if(planned->operations, [](const MidOperation& operation) {
    return operation.kind.is<MidOperationKind::Repeat>();
  });
  ASSERT_NE(repeat, planned->operations.end());
  const MidRegion& body = repeat->kind.get_if<MidOperationKind::Repeat>()->repeat.body;
  EXPECT_TRUE(std::ranges::any_of(body.operations, [](const MidOperation& operation) {
    return operation.kind.is<MidOperationKind::Schedule>();
  }));
}

// A head split that is an output is stored whole, so its view takes a layout tile lowering can
// store in the value's precision: the attention layouts hold F16 and F32 panels, an F8E4M3 split
// is stored row-major.
TEST(Lower, AHeadSplitStoredWholeTakesALayoutLoweringCanStoreItIn) {
  for (const Precision precision : {Precision::F8E4M3(0), Precision::F16, Precision::F32}) {
    SCOPED_TRACE(debug_text(precision));
    Planning planning(2);
    const ValueId w = *planning.graph.parameter("w", {1, 8, 8});
    planning.config = std::move(planning.config).with_automatic_input(w, precision);
    planning.outputs({*planning.graph.split_heads(w, 2)});
    const LoweringResult<MidGraph> planned =
        lower(planning.graph, planning.config, cost::Vyx21CostModel{});
    ASSERT_TRUE(planned.has_value()) << debug_text(planned.error());
    ASSERT_EQ(planned->operations.size(), 1u);
    const MidOperation& split = planned->operations.front();
    ASSERT_TRUE(split.kind.is<MidOperationKind::Convert>());
    const TensorFormat& from = planned->values.at(split.inputs.at(0).index()).tensor_type.format;
    const TensorFormat& to = planned->values.at(split.results.at(0).index()).tensor_type.format;
    EXPECT_EQ(to.precision, precision);
    EXPECT_TRUE(conversion::can_materialize_layout_conversion(precision, from.layout, to.layout))
        << debug_text(to.layout);
  }
}

// A head split copies the logical elements of each head's rows, and the copy kernels move whole
// 2-byte words: an F8E4M3 split of an odd head width is refused, naming the narrowest copy
// kernel, unless planning may call kernels the device lacks.
TEST(Lower, AnF8E4M3HeadSplitOfAnOddWidthHasNoCopyKernel) {
  struct Case {
    uint32_t width;
    uint32_t heads;
    PlannedKernels kernels;
    std::string refusal;
  };
  const std::string odd =
      "operation OperationId(0) has no plan whose kernels the device has: kernel "
      "vyx_stack_static_copy_u16 requires an element count divisible by 2, got 3";
  const Case cases[] = {
      {3, 1, PlannedKernels::DeviceImplemented, odd},
      {6, 2, PlannedKernels::DeviceImplemented, odd},
      {3, 1, PlannedKernels::Any, ""},
      {4, 1, PlannedKernels::DeviceImplemented, ""},
      {8, 2, PlannedKernels::DeviceImplemented, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("width {} in {} heads", c.width, c.heads));
    Planning planning(4);
    planning.config.search_domain.planned_kernels = c.kernels;
    const ValueId w = *planning.graph.parameter("w", {1, 8, c.width});
    planning.config = std::move(planning.config).with_automatic_input(w, Precision::F8E4M3(0));
    planning.outputs({*planning.graph.split_heads(w, c.heads)});
    const LoweringResult<MidGraph> planned =
        lower(planning.graph, planning.config, cost::Vyx21CostModel{});
    EXPECT_EQ(planned.has_value() ? "" : planned.error().message(), c.refusal);
  }
}

// ---------------------------------------------------------------------------------------------
// Finalists

TEST(LowerFinalists, AGraphWithoutOperationsIsOneFinalistOfItsPlannedInputs) {
  Planning planning(16);
  const ValueId x = planning.automatic("x", {64, 32});
  const ValueId w = *planning.graph.parameter("w", {32, 64});
  // A value in both maps keeps its fixed format.
  planning.config = std::move(planning.config)
                        .with_input(w, f16(Layout::row_major(TensorTiling::replicated(16))));
  planning.config.automatic_inputs[w] = Precision::F32;
  planning.outputs({w, x});
  const cost::Vyx21CostModel chip;
  const auto finalists = lower_finalists(planning.graph, planning.config, chip, 4);
  ASSERT_TRUE(finalists.has_value()) << debug_text(finalists.error());
  ASSERT_EQ(finalists->size(), 1u);
  const MidGraph& graph = finalists->front();
  EXPECT_EQ(graph.inputs,
            (std::vector<MidInput>{{"x", GraphInputKind::Host, MidValueId::from_index(0)},
                                   {"w", GraphInputKind::Parameter, MidValueId::from_index(1)}}));
  ASSERT_EQ(graph.values.size(), 2u);
  EXPECT_EQ(graph.values[0].tensor_type,
            TensorType({64, 32}, Precision::F16, Layout::row_sharded(16)));
  EXPECT_EQ(graph.values[0].origin, x);
  EXPECT_EQ(graph.values[1].tensor_type,
            TensorType({32, 64}, Precision::F16, Layout::row_major(TensorTiling::replicated(16))));
  EXPECT_TRUE(graph.operations.empty());
  EXPECT_EQ(graph.outputs,
            (std::vector<MidValueId>{MidValueId::from_index(1), MidValueId::from_index(0)}));
  EXPECT_EQ(graph.metrics.cost, CostEstimate{});
  EXPECT_GT(graph.metrics.memory.standard, 0u);
}

TEST(LowerFinalists, KeepsEveryBranchCheapestFirstWithConsistentSums) {
  // Many output-stationary grids of this product cannot be scheduled; the search offers none
  // of them.
  const Planning planning = gemm_graph(16, 16, 1024, 768);
  const cost::Vyx21CostModel chip;
  diag::CapturingSink sink;
  testing::internal::CaptureStderr();
  LoweringResult<std::vector<MidGraph>> all = std::unexpected(LoweringError::EmptyTileGroup{});
  {
    const diag::ScopedSink installed(sink);
    all = lower_finalists(planning.graph, planning.config, chip, 1000);
  }
  const std::vector<std::string> written = lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(all.has_value()) << debug_text(all.error());

  // Every branch was reported and completed: the search offers only schedules the finalists
  // build, so no line of a refused one is written. None is over the budget at the end, which
  // would drop it silently: the search's estimate already counts the weight staging buffers
  // that the output-stationary schedules build.
  const std::size_t branches = std::ranges::count_if(sink.events(), [](const diag::Event& event) {
    return event.message == "retained operator-plan finalist";
  });
  const std::size_t failures = std::ranges::count_if(written, [](const std::string& line) {
    return line.starts_with("consume: ") || line.starts_with("allocation roots: ") ||
           line.starts_with("tile offsets: ") || line.starts_with("recost: ");
  });
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(all->size(), branches);
  EXPECT_EQ(written, std::vector<std::string>{});

  const auto& memory = planning.config.target.memory_constraints();
  uint64_t previous = 0;
  bool any_schedule = false;
  for (const MidGraph& finalist : *all) {
    uint64_t cycles = 0;
    uint64_t exchange_cycles = 0;
    for (const MidOperation& operation : finalist.operations) {
      cycles += operation.metrics.cost.cycles;
      exchange_cycles += operation.metrics.cost.exchange_cycles;
      if (operation.kind.is<MidOperationKind::Schedule>()) {
        any_schedule = true;
        EXPECT_EQ(operation.metrics.memory, MemoryEstimate{});
      }
    }
    EXPECT_EQ(finalist.metrics.cost.cycles, cycles);
    EXPECT_EQ(finalist.metrics.cost.exchange_cycles, exchange_cycles);
    EXPECT_GE(finalist.metrics.cost.cycles, previous);
    previous = finalist.metrics.cost.cycles;
    EXPECT_TRUE(finalist.metrics.memory.fits_with_budget(
        memory, planning.config.standard_memory_reservation_bytes,
        planning.config.tile_memory_budget_bytes));
  }
  EXPECT_TRUE(any_schedule);
  EXPECT_TRUE(std::ranges::is_sorted(*all, std::less{},
                                     [](const MidGraph& graph) { return graph.metrics.cost; }));

  // Counts 0 and 1 keep the cheapest only; the entry returns exactly that finalist.
  testing::internal::CaptureStderr();
  const auto none = lower_finalists(planning.graph, planning.config, chip, 0);
  const auto one = lower_finalists(planning.graph, planning.config, chip, 1);
  const auto three = lower_finalists(planning.graph, planning.config, chip, 3);
  const auto best = lower(planning.graph, planning.config, chip);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(none.has_value() && one.has_value() && three.has_value() && best.has_value());
  EXPECT_EQ(*none, (std::vector<MidGraph>{all->front()}));
  EXPECT_EQ(*one, *none);
  EXPECT_EQ(*three, (std::vector<MidGraph>(all->begin(), all->begin() + 3)));
  EXPECT_EQ(*best, all->front());
}

// x [1, 64, 64] times [64, 64] on 4 tiles with a beam of two: both branches are single
// output-stationary products, so each prices exactly one schedule when it is consumed and one
// when it is recosted (calls 0 and 1 for the first branch, 2 and 3 for the second).
Planning two_schedule_branches() {
  Planning planning = gemm_graph(4, 64, 64, 64);
  planning.config = std::move(planning.config).with_planning_beam_width(2);
  return planning;
}

TEST(LowerFinalists, AnInvalidScheduleDropsOnlyItsBranch) {
  const Planning planning = two_schedule_branches();
  const cost::Vyx21CostModel chip;
  const auto both = lower_finalists(planning.graph, planning.config, chip, 2);
  ASSERT_TRUE(both.has_value()) << debug_text(both.error());
  ASSERT_EQ(both->size(), 2u);
  ASSERT_TRUE(has_schedule((*both)[0]) && has_schedule((*both)[1]));
  ASSERT_NE((*both)[0], (*both)[1]);

  // The first branch refused while it is consumed: only the second is left, and the refusal
  // wrote the schedule then the consume line.
  const ScheduleVerdicts first_refused = ScheduleVerdicts::refusing({0});
  testing::internal::CaptureStderr();
  const auto second = lower_finalists(planning.graph, planning.config, first_refused, 2);
  const std::vector<std::string> written = lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(second.has_value()) << debug_text(second.error());
  ASSERT_EQ(second->size(), 1u);
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(written[0], "cost OS failed: [");
  EXPECT_TRUE(written[1].starts_with("  ")) << written[1];
  EXPECT_EQ(written[written.size() - 2], "]");
  EXPECT_EQ(written.back(), "consume: InvalidSchedule");

  // The second branch refused while it is recosted: only the first is left.
  const ScheduleVerdicts second_refused = ScheduleVerdicts::refusing({3});
  testing::internal::CaptureStderr();
  const auto first = lower_finalists(planning.graph, planning.config, second_refused, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "recost: InvalidSchedule\n");
  ASSERT_TRUE(first.has_value()) << debug_text(first.error());
  ASSERT_EQ(first->size(), 1u);

  EXPECT_NE(first->front(), second->front());
  EXPECT_TRUE(std::ranges::is_permutation(std::vector{first->front(), second->front()}, *both));

  // Every branch refused: the call fails.
  const ScheduleVerdicts all_refused = ScheduleVerdicts::refusing({0, 1, 2, 3});
  testing::internal::CaptureStderr();
  const auto none = lower_finalists(planning.graph, planning.config, all_refused, 2);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "selected schedule is invalid");
}

TEST(LowerFinalists, EqualCostsKeepTheBeamOrder) {
  // Every schedule priced alike: both finalists tie, so the first branch stays first. Which
  // branch is which is told by refusing the other one.
  const Planning planning = two_schedule_branches();
  const auto flat = [](std::size_t, std::optional<CostEstimate>) {
    return std::optional<CostEstimate>(CostEstimate{100, 10, {}});
  };
  const ScheduleVerdicts tied(flat);
  const ScheduleVerdicts only_first([&](std::size_t call, std::optional<CostEstimate> chip) {
    return call < 2 ? flat(call, chip) : std::nullopt;
  });
  const ScheduleVerdicts only_second([&](std::size_t call, std::optional<CostEstimate> chip) {
    // The first branch fails on its first call, so the second prices from call 1.
    return call >= 1 ? flat(call, chip) : std::nullopt;
  });
  testing::internal::CaptureStderr();
  const auto both = lower_finalists(planning.graph, planning.config, tied, 2);
  const auto first = lower_finalists(planning.graph, planning.config, only_first, 2);
  const auto second = lower_finalists(planning.graph, planning.config, only_second, 2);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both.has_value() && first.has_value() && second.has_value());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].metrics.cost, (*both)[1].metrics.cost);
  EXPECT_EQ(*both, (std::vector<MidGraph>{first->front(), second->front()}));
}

TEST(LowerFinalists, EqualCyclesAreRankedByExchangeCyclesThenFootprint) {
  // The first branch prices its schedule (calls 0 and 1) dearer than the second (calls 2 and 3)
  // in everything but the cycles, so the second must come first.
  const Planning planning = two_schedule_branches();
  const std::vector<std::pair<CostEstimate, CostEstimate>> cases = {
      {CostEstimate{100, 20, {}}, CostEstimate{100, 10, {}}},
      {CostEstimate{100, 10, ExchangeFootprint{2, 1}},
       CostEstimate{100, 10, ExchangeFootprint{1, 1}}},
      {CostEstimate{100, 10, ExchangeFootprint{1, 2}},
       CostEstimate{100, 10, ExchangeFootprint{1, 1}}},
  };
  for (const auto& [dearer, cheaper] : cases) {
    SCOPED_TRACE(debug_text(dearer));
    const ScheduleVerdicts prices([&](std::size_t call, std::optional<CostEstimate>) {
      return std::optional(call < 2 ? dearer : cheaper);
    });
    testing::internal::CaptureStderr();
    const auto finalists = lower_finalists(planning.graph, planning.config, prices, 2);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finalists.has_value()) << debug_text(finalists.error());
    ASSERT_EQ(finalists->size(), 2u);
    EXPECT_EQ((*finalists)[0].metrics.cost, cheaper);
    EXPECT_EQ((*finalists)[1].metrics.cost, dearer);
  }
}

TEST(LowerFinalists, SharedSchedulePricesChangeNothingButHowOftenTheModelIsAsked) {
  // x [1, 16, 64] times two [64, 64] parameters in turn on 4 tiles: many of its finalists price
  // schedules that agree in everything their price reads.
  Planning planning(4);
  const ValueId x = planning.automatic("x", {1, 16, 64});
  const ValueId first = planning.automatic("w1", {64, 64}, true);
  const ValueId second = planning.automatic("w2", {64, 64}, true);
  planning.outputs({*planning.graph.gemm(*planning.graph.gemm(x, first), second)});

  using Asked = std::vector<std::vector<stage::Stage>>;
  struct Run {
    LoweringResult<std::vector<MidGraph>> finalists;
    std::string written;
    Asked asked;
  };
  // Plans with the chip's prices, refusing `refused` (when given), with sharing declared or not.
  const auto plan = [&](bool shares, const std::optional<std::vector<stage::Stage>>& refused) {
    Run run{std::unexpected(LoweringError::EmptyTileGroup{}), {}, {}};
    const ScheduleVerdicts model(
        [&](std::span<const stage::Stage> stages, std::optional<CostEstimate> chip) {
          run.asked.emplace_back(stages.begin(), stages.end());
          return refused && std::ranges::equal(stages, *refused) ? std::nullopt : chip;
        },
        shares);
    testing::internal::CaptureStderr();
    run.finalists = lower_finalists(planning.graph, planning.config, model, 1000);
    run.written = testing::internal::GetCapturedStderr();
    return run;
  };

  const Run unshared = plan(false, std::nullopt);
  const Run shared = plan(true, std::nullopt);
  ASSERT_TRUE(unshared.finalists.has_value()) << debug_text(unshared.finalists.error());
  EXPECT_GT(unshared.finalists->size(), 1u);
  EXPECT_EQ(shared.finalists, unshared.finalists);
  EXPECT_EQ(shared.written, unshared.written);
  EXPECT_LT(shared.asked.size(), unshared.asked.size());

  // A schedule whose price was shared, refused: every finalist that meets it still asks the model
  // and writes its line, in branch order, exactly as without sharing.
  const auto shared_schedule =
      std::ranges::find_if(unshared.asked, [&](const std::vector<stage::Stage>& stages) {
        return std::ranges::count(shared.asked, stages) <
               std::ranges::count(unshared.asked, stages);
      });
  ASSERT_NE(shared_schedule, unshared.asked.end());
  const Run refused_unshared = plan(false, *shared_schedule);
  const Run refused_shared = plan(true, *shared_schedule);
  EXPECT_EQ(refused_shared.finalists, refused_unshared.finalists);
  EXPECT_EQ(refused_shared.written, refused_unshared.written);
  const std::string refusal =
      "cost OS failed: " + stage::pretty_debug_text(*shared_schedule) + "\n";
  std::size_t refusals = 0;
  for (std::size_t at = refused_shared.written.find(refusal); at != std::string::npos;
       at = refused_shared.written.find(refusal, at + 1))
    ++refusals;
  EXPECT_GE(refusals, 2u);
  EXPECT_EQ(std::ranges::count(refused_shared.asked, *shared_schedule),
            std::ranges::count(refused_unshared.asked, *shared_schedule));
}

TEST(LowerFinalists, OneThreadAndEightGiveTheSameFinalistsAndLines) {
  const Planning planning = gemm_graph(16, 16, 1024, 1024);
  const cost::Vyx21CostModel chip;
  const auto plan = [&](std::size_t threads) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
    testing::internal::CaptureStderr();
    auto finalists = lower_finalists(planning.graph, planning.config, chip, 1000);
    return std::pair(std::move(finalists), testing::internal::GetCapturedStderr());
  };
  const auto serial = plan(1);
  const auto parallel = plan(8);
  ASSERT_TRUE(serial.first.has_value()) << debug_text(serial.first.error());
  EXPECT_EQ(serial.first, parallel.first);
  // No finalist is refused, so neither writes a line.
  EXPECT_EQ(serial.second, "");
  EXPECT_EQ(parallel.second, "");
}

// ---------------------------------------------------------------------------------------------
// Finalists built by their cycles floor

// Graphs whose searches leave many branches, most of them holding output-stationary products.
struct FloorCase {
  std::string name;
  std::function<Planning()> build;
};

std::vector<FloorCase> floor_cases() {
  return {
      {"wide product", [] { return gemm_graph(16, 16, 1024, 1024); }},
      {"two schedule branches", [] { return two_schedule_branches(); }},
      {"two products in turn",
       [] {
         Planning planning(4);
         const ValueId x = planning.automatic("x", {1, 16, 64});
         const ValueId first = planning.automatic("w1", {64, 64}, true);
         const ValueId second = planning.automatic("w2", {64, 64}, true);
         planning.outputs({*planning.graph.gemm(*planning.graph.gemm(x, first), second)});
         return planning;
       }},
      {"product and addition",
       [] {
         Planning planning(16);
         const ValueId x = planning.automatic("x", {1, 64, 256});
         const ValueId w = planning.automatic("w", {256, 256}, true);
         planning.outputs({*planning.graph.add(x, *planning.graph.gemm(x, w))});
         return planning;
       }},
  };
}

// A model that prices schedules as the chip does, shares its prices and counts how often it
// was asked; with `chip_floor`, it also bounds them as the chip does.
ScheduleVerdicts counting_chip(bool chip_floor = false) {
  return ScheduleVerdicts(
      [](std::span<const stage::Stage>, std::optional<CostEstimate> chip) { return chip; }, true,
      chip_floor);
}

TEST(LowerFinalists, KeepingFewFinalistsKeepsTheCheapestOfAllBranchesAndBuildsFewer) {
  for (const FloorCase& test : floor_cases()) {
    SCOPED_TRACE(test.name);
    const Planning planning = test.build();
    const ScheduleVerdicts every = counting_chip();
    testing::internal::CaptureStderr();
    const auto all = lower_finalists(planning.graph, planning.config, every, 1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(all.has_value()) << debug_text(all.error());
    ASSERT_GT(all->size(), 1u);
    for (const std::size_t count : {1u, 2u, 3u}) {
      SCOPED_TRACE(count);
      const ScheduleVerdicts few = counting_chip();
      testing::internal::CaptureStderr();
      const auto kept = lower_finalists(planning.graph, planning.config, few, count);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(kept.has_value()) << debug_text(kept.error());
      const std::size_t expected = std::min(count, all->size());
      EXPECT_EQ(*kept, std::vector<MidGraph>(all->begin(), all->begin() + expected));
      EXPECT_LE(few.calls(), every.calls());
    }
  }
  // Some branches of the wide product cost more than its best before any schedule is priced:
  // keeping one builds fewer finalists, so fewer distinct schedules are priced.
  const Planning wide = floor_cases().front().build();
  const ScheduleVerdicts every = counting_chip();
  const ScheduleVerdicts one = counting_chip();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(lower_finalists(wide.graph, wide.config, every, 1000).has_value());
  ASSERT_TRUE(lower_finalists(wide.graph, wide.config, one, 1).has_value());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_LT(one.calls(), every.calls());
}

TEST(LowerFinalists, TheChipsScheduleFloorBuildsFewerFinalistsForTheSamePlans) {
  // Without a schedule floor an output-stationary product counts nothing towards a branch's
  // floor, so every branch holding one is built.
  std::size_t fewer = 0;
  for (const FloorCase& test : floor_cases()) {
    SCOPED_TRACE(test.name);
    const Planning planning = test.build();
    const ScheduleVerdicts unbounded = counting_chip();
    const ScheduleVerdicts floored = counting_chip(true);
    testing::internal::CaptureStderr();
    const auto plain = lower_finalists(planning.graph, planning.config, unbounded, 2);
    const auto bounded = lower_finalists(planning.graph, planning.config, floored, 2);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(plain.has_value()) << debug_text(plain.error());
    ASSERT_TRUE(bounded.has_value()) << debug_text(bounded.error());
    EXPECT_EQ(*bounded, *plain);
    EXPECT_LE(floored.calls(), unbounded.calls());
    fewer += floored.calls() < unbounded.calls() ? 1 : 0;
  }
  EXPECT_GT(fewer, 0u);
}

TEST(LowerFinalists, EveryFinalistCostsAtLeastItsCyclesFloor) {
  for (const FloorCase& test : floor_cases()) {
    SCOPED_TRACE(test.name);
    const Planning planning = test.build();
    const cost::Vyx21CostModel chip;
    const auto all = lower_finalists(planning.graph, planning.config, chip, 1000);
    ASSERT_TRUE(all.has_value()) << debug_text(all.error());
    for (const MidGraph& finalist : *all)
      EXPECT_LE(finalist_cycles_floor(finalist.operations), finalist.metrics.cost.cycles);
  }
}

TEST(LowerFinalists, OneThreadAndEightBuildTheSameFewFinalistsAndLines) {
  // Schedules refused by what they are, whichever thread asks: the lines of the branches built
  // must not depend on how many are built side by side.
  const Planning planning = floor_cases().front().build();
  for (const std::size_t count : {1u, 2u}) {
    SCOPED_TRACE(count);
    const auto plan = [&](std::size_t threads) {
      const tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
      const ScheduleVerdicts model(
          [](std::span<const stage::Stage> stages, std::optional<CostEstimate> chip) {
            return stages.size() % 2 == 0 ? std::nullopt : chip;
          },
          true);
      testing::internal::CaptureStderr();
      auto finalists = lower_finalists(planning.graph, planning.config, model, count);
      return std::pair(std::move(finalists), testing::internal::GetCapturedStderr());
    };
    const auto serial = plan(1);
    const auto parallel = plan(8);
    ASSERT_TRUE(serial.first.has_value()) << debug_text(serial.first.error());
    EXPECT_EQ(serial.first, parallel.first);
    EXPECT_EQ(serial.second, parallel.second);
    // Some refused schedule was met, so lines were written.
    EXPECT_NE(serial.second, "");
  }
}

// ---------------------------------------------------------------------------------------------
// Memory the later operations need

// `blocks` feed-forward blocks on x [64, model] over 16 tiles, each with its own parameters:
// x1 = x + x · m [model, model]; out = x1 + (x1 · u [model, hidden]) · d [hidden, model]. Every
// input is automatic; a beam of 32 and a tile budget of `budget` bytes. Every block's parameters
// stay resident, so the layouts the first blocks choose for theirs decide what room the last
// ones have.
Planning feed_forward_chain(uint32_t blocks, uint32_t model, uint32_t hidden, uint64_t budget) {
  Planning planning(16);
  ValueId x = planning.automatic("x", {64, model});
  for (uint32_t block = 0; block < blocks; ++block) {
    const std::string suffix = std::to_string(block);
    const ValueId mix = planning.automatic("m" + suffix, {model, model}, true);
    const ValueId up = planning.automatic("u" + suffix, {model, hidden}, true);
    const ValueId down = planning.automatic("d" + suffix, {hidden, model}, true);
    const ValueId x1 = *planning.graph.add(x, *planning.graph.gemm(x, mix));
    x = *planning.graph.add(x1, *planning.graph.gemm(*planning.graph.gemm(x1, up), down));
  }
  planning.outputs({x});
  planning.config = std::move(planning.config).with_planning_beam_width(32);
  planning.config.tile_memory_budget_bytes = budget;
  return planning;
}

TEST(Lower, LeavesTheLaterBlocksOfAChainTheRoomTheyNeed) {
  const cost::Vyx21CostModel chip;
  // With every place of the beam going by cost, the first blocks' cheapest plans crowd the
  // budget and every finalist ends over it; the search now also keeps the cheapest branch of
  // every level of memory, so a leaner start plans.
  const Planning crowded = feed_forward_chain(5, 192, 768, 390000);
  const auto crowded_plan = lower(crowded.graph, crowded.config, chip);
  ASSERT_TRUE(crowded_plan.has_value()) << debug_text(crowded_plan.error());
  EXPECT_TRUE(peak_fits(crowded_plan->metrics.memory, crowded.config));
  // With more room both plan, and more cheaply than the greedy search's plan of 453,016 cycles
  // (with 450,000 bytes, before the account held the parameters to the end).
  const Planning roomier = feed_forward_chain(5, 192, 768, 470000);
  const auto roomier_plan = lower(roomier.graph, roomier.config, chip);
  ASSERT_TRUE(roomier_plan.has_value()) << debug_text(roomier_plan.error());
  EXPECT_TRUE(peak_fits(roomier_plan->metrics.memory, roomier.config));
  EXPECT_LT(roomier_plan->metrics.cost.cycles, 453016u);
}

TEST(Lower, ManyOptionsArePricedAndJudgedAlikeOnAnyThreadsAndWhileASinkListens) {
  // The second product meets a beam of 32 branches with hundreds of plans: thousands of
  // options, priced in passes. Each pass is judged while the next is priced, except while a sink
  // listens.
  Planning planning(16);
  const ValueId x = planning.automatic("x", {64, 192});
  const ValueId up = planning.automatic("u", {192, 768}, true);
  const ValueId down = planning.automatic("d", {768, 192}, true);
  planning.outputs({*planning.graph.gemm(*planning.graph.gemm(x, up), down)});
  planning.config = std::move(planning.config).with_planning_beam_width(32);
  const cost::Vyx21CostModel chip;
  diag::CapturingSink sink;
  const auto plan_on = [&](std::size_t threads, bool listening) {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
    std::optional<diag::ScopedSink> installed;
    if (listening)
      installed.emplace(sink);
    return lower(planning.graph, planning.config, chip);
  };
  const auto plan = plan_on(8, false);
  ASSERT_TRUE(plan.has_value()) << debug_text(plan.error());
  EXPECT_EQ(plan_on(1, false), plan);
  EXPECT_EQ(plan_on(8, true), plan);
  // Some operation kept more expansions than one pass of 4096 options holds.
  EXPECT_TRUE(std::ranges::any_of(sink.events(), [](const diag::Event& event) {
    return event.message == "retained planning beam" && event.fields.size() > 2 &&
           event.fields[2].name == "expanded" && std::stoull(event.fields[2].value) > 4096;
  }));
}

// How many searches a planning call ran: each search reports its branches from finalist 0 on.
std::size_t searches_reported(const diag::CapturingSink& sink) {
  return static_cast<std::size_t>(std::ranges::count_if(sink.events(), [](const diag::Event& e) {
    return e.message == "retained operator-plan finalist" && !e.fields.empty() &&
           e.fields[0].name == "finalist" && e.fields[0].value == "0";
  }));
}

// The chip's prices, except that every explicit schedule of a finalist takes `chunks` more
// transfer chunks a tile than the chip counts: its exchange code outgrows what the search
// counted for the product, as building a finalist can add to the search's account.
ScheduleVerdicts schedules_needing_more_code(uint64_t chunks) {
  return ScheduleVerdicts(
      [chunks](std::span<const stage::Stage>, std::optional<CostEstimate> price) {
        if (price) {
          uint64_t& counted = price->exchange_footprint.maximum_transfer_chunks_per_tile;
          counted = saturating_add(counted, chunks);
        }
        return price;
      },
      /*shares=*/true, /*chip_floor=*/true);
}

TEST(Lower, ReservesWhatTheBestBranchLackedAndSearchesAgain) {
  // The search's best branch ends a few kilobytes over the budget once its schedules are built
  // (they need more exchange code than the operator estimate): planning searches again with
  // those bytes reserved, and the plan it returns fits.
  Planning planning = feed_forward_chain(3, 64, 384, 208000);
  planning.config = std::move(planning.config).with_planning_beam_width(8);
  const ScheduleVerdicts chip = schedules_needing_more_code(16);
  const auto plan = [&] {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 8);
    return lower(planning.graph, planning.config, chip);
  }();
  ASSERT_TRUE(plan.has_value()) << debug_text(plan.error());
  EXPECT_TRUE(peak_fits(plan->metrics.memory, planning.config));
  // Both searches are as independent of the number of threads, and of a sink that listens, as
  // one.
  diag::CapturingSink sink;
  testing::internal::CaptureStderr();
  {
    const tbb::global_control control(tbb::global_control::max_allowed_parallelism, 1);
    const diag::ScopedSink installed(sink);
    EXPECT_EQ(lower(planning.graph, planning.config, chip), plan);
  }
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(searches_reported(sink), 2u);
}

TEST(Lower, SearchesAgainOnlyWhenTheFinalistsThatFitCostMoreThanTheBestBranch) {
  // In both chains the search's best branch ends over the budget once its schedules are built
  // (by 100 bytes and by 6 KB).
  struct Case {
    const char* name;
    Planning planning;
    std::size_t searches;
  };
  const auto chain = [](uint32_t blocks, uint32_t model, uint32_t hidden, uint64_t budget,
                        uint32_t beam_width) {
    Planning planning = feed_forward_chain(blocks, model, hidden, budget);
    planning.config = std::move(planning.config).with_planning_beam_width(beam_width);
    return planning;
  };
  const Case cases[] = {
      // A finalist that fits costs no more than the best branch would have: a search with less
      // memory is not run (it could offer only dearer ones).
      {"a fitting finalist no dearer than the best branch", chain(3, 64, 384, 208000, 8), 1},
      // A finalist fits but costs more than the best branch would have: the search runs again
      // with the reserve.
      {"only dearer finalists fit", chain(2, 128, 512, 208000, 4), 2},
  };
  const ScheduleVerdicts chip = schedules_needing_more_code(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diag::CapturingSink sink;
    testing::internal::CaptureStderr();
    LoweringResult<MidGraph> plan = std::unexpected(LoweringError::InvalidSchedule{});
    {
      const diag::ScopedSink installed(sink);
      plan = lower(c.planning.graph, c.planning.config, chip);
    }
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(plan.has_value()) << debug_text(plan.error());
    EXPECT_TRUE(peak_fits(plan->metrics.memory, c.planning.config));
    EXPECT_EQ(searches_reported(sink), c.searches);
  }
}

TEST(Lower, RefusesAChainWithInsufficientMemoryWhenTheSearchWithTheReserveFindsNoRoom) {
  // Every finalist of the search ends over the budget once its schedules are built, and the
  // search with the bytes the best lacked reserved finds no room for some operation: the chain
  // does not fit, and the call says so with that search's error rather than an invalid schedule.
  Planning planning = feed_forward_chain(2, 128, 256, 172000);
  planning.config = std::move(planning.config).with_planning_beam_width(4);
  const ScheduleVerdicts chip = schedules_needing_more_code(16);
  const auto plan = lower(planning.graph, planning.config, chip);
  ASSERT_FALSE(plan.has_value());
  const auto* memory = plan.error().get_if<LoweringError::InsufficientMemory>();
  ASSERT_NE(memory, nullptr) << debug_text(plan.error());
  EXPECT_GT(memory->standard_reservation, planning.config.standard_memory_reservation_bytes);
  // The first search's finalists were built (and reported); the second offered none.
  diag::CapturingSink sink;
  testing::internal::CaptureStderr();
  {
    const diag::ScopedSink installed(sink);
    EXPECT_EQ(lower(planning.graph, planning.config, chip), plan);
  }
  // No finalist was dropped for its schedules (which writes a line): all ended over the budget.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(searches_reported(sink), 1u);
}

TEST(Lower, RefusesAGraphWithoutOperationsWhoseInputsAloneExceedMemory) {
  // Two inputs of 256 and 192 KiB on one tile, the second the output, with 160 KiB of standard
  // memory held back (as the road holds it back once placement finds no room for them): no
  // schedule is chosen, so the refusal names the bytes that do not fit, not an invalid schedule.
  ComputeGraph graph;
  ASSERT_TRUE(graph.host_input("a", {512, 256}).has_value());
  const ValueId b = *graph.host_input("b", {384, 256});
  ASSERT_TRUE(graph.set_outputs({b}).has_value());
  PipelineConfig config(1);
  for (const GraphInput& input : graph.inputs())
    config.automatic_inputs[input.value] = Precision::F16;
  config.standard_memory_reservation_bytes = 160 * 1024;
  const cost::Vyx21CostModel chip;
  const auto plan = lower(graph, config, chip);
  ASSERT_FALSE(plan.has_value());
  const auto* memory = plan.error().get_if<LoweringError::InputsExceedMemory>();
  ASSERT_NE(memory, nullptr) << debug_text(plan.error());
  EXPECT_EQ(memory->total, uint64_t{(512 + 384) * 256 * 2});
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

TEST(Lower, OpensOneSpanAndReportsEveryBranchWithItsFields) {
  Planning planning = gemm_graph(16, 64, 256, 256);
  planning.outputs({*planning.graph.gelu(planning.graph.outputs()[0])});
  const cost::Vyx21CostModel chip;
  diag::CapturingSink sink;
  testing::internal::CaptureStderr();
  {
    const diag::ScopedSink installed(sink);
    ASSERT_TRUE(lower(planning.graph, planning.config, chip).has_value());
  }
  diag::CapturingSink finalists_sink;
  {
    const diag::ScopedSink installed(finalists_sink);
    ASSERT_TRUE(lower_finalists(planning.graph, planning.config, chip, 2).has_value());
  }
  (void)testing::internal::GetCapturedStderr();

  EXPECT_EQ(sink.spans(),
            (std::vector<diag::SpanRecord>{{diag::Level::Info,
                                            "vyx_codegen::mid",
                                            "vyx_codegen.mid.lower",
                                            {{"tile_count", "16"}, {"operations", "2"}}}}));
  EXPECT_TRUE(finalists_sink.spans().empty());

  std::size_t summaries = 0;
  std::size_t details = 0;
  for (const diag::Event& event : sink.events()) {
    if (event.message == "retained operator-plan finalist") {
      EXPECT_EQ(event.level, diag::Level::Info);
      EXPECT_EQ(event.target, "vyx_codegen::mid");
      EXPECT_EQ(event.spans, std::vector<std::string>{"vyx_codegen.mid.lower"});
      ASSERT_EQ(
          field_names(event),
          (std::vector<std::string>{
              "finalist", "values", "operations", "estimated_cycles", "estimated_exchange_cycles",
              "exchange_row_bytes", "peak_standard_bytes", "peak_interleaved_bytes",
              "peak_total_bytes", "maximum_standard_allocation_bytes", "active_tile_counts",
              "padding_group_counts", "conversion_sources"}));
      EXPECT_EQ(event.fields[0].value, std::to_string(summaries));
      EXPECT_TRUE(event.fields[10].value.starts_with("{"));
      ++summaries;
    } else if (event.message == "retained operator-plan details") {
      EXPECT_EQ(event.level, diag::Level::Debug);
      ASSERT_EQ(field_names(event), (std::vector<std::string>{"finalist", "plans", "conversions"}));
      EXPECT_EQ(event.fields[0].value, std::to_string(details));
      EXPECT_NE(event.fields[1].value.find("BlockedGemm"), std::string::npos);
      ++details;
    }
  }
  EXPECT_GT(summaries, 1u);
  EXPECT_EQ(details, summaries);
}

// With one branch and nothing to consume, the report's estimates are the finalist's own sums and
// peaks, each under its own name.
TEST(LowerFinalists, ReportsTheBranchEstimatesUnderTheirNames) {
  Planning planning(4);
  Layout interleaved = Layout::row_major(TensorTiling::replicated(4));
  interleaved.memory_class = MemoryClass::Interleaved;
  const ValueId x = planning.fixed("x", {64, 64}, f16(std::move(interleaved)));
  const ValueId y = planning.fixed("y", {64, 64}, f16(Layout::row_sharded(4)));
  const ValueId z = planning.fixed("z", {64, 64}, f16(Layout::row_sharded(4)));
  planning.outputs({*planning.graph.add(x, y), *planning.graph.add(y, z)});
  planning.config = std::move(planning.config).with_planning_beam_width(1);
  const cost::Vyx21CostModel chip;
  diag::CapturingSink sink;
  LoweringResult<std::vector<MidGraph>> finalists;
  {
    const diag::ScopedSink installed(sink);
    finalists = lower_finalists(planning.graph, planning.config, chip, 1);
  }
  ASSERT_TRUE(finalists.has_value()) << debug_text(finalists.error());
  ASSERT_EQ(finalists->size(), 1u);
  const MidGraph& finalist = finalists->front();
  const MemoryPeaks& peak = finalist.metrics.memory;
  // Distinct figures, so two fields that trade places cannot pass.
  ASSERT_NE(peak.standard, peak.interleaved);
  ASSERT_NE(peak.standard, peak.maximum_standard_allocation);
  ASSERT_NE(peak.total, peak.standard);

  const std::vector<diag::Event> events = sink.events();
  const auto found = std::ranges::find(events, std::string("retained operator-plan finalist"),
                                       &diag::Event::message);
  ASSERT_NE(found, events.end());
  const auto field = [&](std::string_view name) {
    const auto entry = std::ranges::find(found->fields, name, &diag::Field::name);
    return entry == found->fields.end() ? std::string("absent") : entry->value;
  };
  EXPECT_EQ(field("finalist"), "0");
  EXPECT_EQ(field("values"), std::to_string(finalist.values.size()));
  EXPECT_EQ(field("operations"), std::to_string(finalist.operations.size()));
  EXPECT_EQ(field("estimated_cycles"), std::to_string(finalist.metrics.cost.cycles));
  EXPECT_EQ(field("estimated_exchange_cycles"),
            std::to_string(finalist.metrics.cost.exchange_cycles));
  EXPECT_EQ(field("exchange_row_bytes"), std::to_string(peak.exchange_rows));
  EXPECT_EQ(field("peak_standard_bytes"), std::to_string(peak.standard));
  EXPECT_EQ(field("peak_interleaved_bytes"), std::to_string(peak.interleaved));
  EXPECT_EQ(field("peak_total_bytes"), std::to_string(peak.total));
  EXPECT_EQ(field("maximum_standard_allocation_bytes"),
            std::to_string(peak.maximum_standard_allocation));
}

// ---------------------------------------------------------------------------------------------
// Consumption and recosting

// The operations of every branch of planning x [1, 64, 256] times a [256, 256] parameter on 16
// tiles, as the search left them, with each branch's values.
std::vector<std::pair<std::vector<MidOperation>, std::vector<MidValue>>> searched_branches() {
  PlanningFixture fixture(16);
  const ValueId x = fixture.input({1, 64, 256}, f16(Layout::row_sharded(16)));
  const ValueId w = fixture.input({256, 256}, f16(Layout::row_sharded(16)), true);
  fixture.state.automatic_inputs.insert(fixture.values.at(x));
  fixture.state.automatic_inputs.insert(fixture.values.at(w));
  const ValueId y = *fixture.graph.gemm(x, w);
  fixture.resolve_tile_counts();
  const auto frontier = fixture.frontier(fixture.chip, {y});
  VYX_ASSERT(frontier.has_value(), "the test product plans");
  std::vector<std::pair<std::vector<MidOperation>, std::vector<MidValue>>> branches;
  for (const BeamBranch& branch : *frontier)
    branches.emplace_back(branch.operations.to_vector(), branch.state.values.to_vector());
  return branches;
}

bool is_output_stationary(const MidOperation& operation) {
  const OperatorPlan* plan = operation.operator_plan();
  if (plan == nullptr)
    return false;
  const auto* gemm = plan->dispatch.get_if<OperatorDispatch::BlockedGemm>();
  return gemm != nullptr &&
         gemm->plan.geometry.distribution.is<GemmDistribution::OutputStationary>();
}

TEST(ConsumeSelectedOperation, OnlyOutputStationaryProductsBecomePricedSchedules) {
  const cost::Vyx21CostModel chip;
  const cost::MemoizedCostModel costs(chip, 16);
  std::size_t scheduled = 0;
  std::size_t unchanged = 0;
  testing::internal::CaptureStderr();
  for (auto& [operations, values] : searched_branches()) {
    for (const MidOperation& operation : operations) {
      std::vector<MidValue> consumed_values = values;
      const auto consumed = consume_selected_operation(operation, consumed_values, 16, costs);
      if (!is_output_stationary(operation)) {
        ASSERT_TRUE(consumed.has_value());
        EXPECT_EQ(*consumed, operation);
        EXPECT_EQ(consumed_values, values);
        ++unchanged;
        continue;
      }
      if (!consumed.has_value()) {
        EXPECT_EQ(consumed.error(), LoweringError::InvalidSchedule{});
        continue;
      }
      const auto* schedule = consumed->kind.get_if<MidOperationKind::Schedule>();
      ASSERT_NE(schedule, nullptr);
      EXPECT_TRUE(stage::Stage::validate(schedule->stages));
      EXPECT_EQ(consumed->source, operation.source);
      EXPECT_EQ(consumed->inputs, operation.inputs);
      EXPECT_EQ(consumed->results, operation.results);
      EXPECT_EQ(consumed->metrics.memory, MemoryEstimate{});
      EXPECT_EQ(consumed->metrics.cost,
                chip.selected_schedule_cost(schedule->stages, consumed_values, 16,
                                            operation.metrics.cost));

      // Inside a repeat body the same product is consumed the same way.
      MidOperation repeat;
      repeat.kind = MidOperationKind::Repeat{MidRepeat{.count = 2,
                                                       .carried_inputs = 0,
                                                       .invariant_inputs = 0,
                                                       .iterated_inputs = {},
                                                       .body = {{}, {operation}, {}, {}}}};
      std::vector<MidValue> body_values = values;
      const auto consumed_repeat = consume_selected_operation(repeat, body_values, 16, costs);
      ASSERT_TRUE(consumed_repeat.has_value());
      EXPECT_EQ(consumed_repeat->kind.get_if<MidOperationKind::Repeat>()->repeat.body.operations,
                std::vector<MidOperation>{*consumed});
      EXPECT_EQ(body_values, consumed_values);
      ++scheduled;
    }
  }
  (void)testing::internal::GetCapturedStderr();
  EXPECT_GT(scheduled, 0u);
  EXPECT_GT(unchanged, 0u);
}

TEST(RecostSelectedOperation, PricesSchedulesAgainAndRepeatsAsTheirBodyTimesTheCount) {
  const CostEstimate priced{70, 20, ExchangeFootprint{2, 5}};
  const ScheduleVerdicts fixed(
      [&](std::size_t, std::optional<CostEstimate>) { return std::optional(priced); });
  const ScheduleVerdicts refused = ScheduleVerdicts::refusing({0});

  MidOperation schedule;
  schedule.kind = MidOperationKind::Schedule{};
  schedule.metrics.cost = CostEstimate{1, 1, {}};
  schedule.metrics.memory.temporary = MemoryUsage{64, 0};
  MidOperation recosted = schedule;
  ASSERT_TRUE(recost_selected_operation(recosted, {}, 16, fixed).has_value());
  EXPECT_EQ(recosted.metrics.cost, priced);
  EXPECT_EQ(recosted.metrics.memory, schedule.metrics.memory);

  MidOperation kept = schedule;
  EXPECT_EQ(recost_selected_operation(kept, {}, 16, refused),
            LoweringResult<void>(std::unexpected(LoweringError::InvalidSchedule{})));
  EXPECT_EQ(kept, schedule);

  MidOperation plain;
  plain.kind = MidOperationKind::Operator{};
  plain.metrics.cost = CostEstimate{30, 5, ExchangeFootprint{1, 9}};
  MidOperation repeat;
  repeat.kind = MidOperationKind::Repeat{
      MidRepeat{.count = 3,
                .carried_inputs = 0,
                .invariant_inputs = 0,
                .iterated_inputs = {},
                .body = {{}, {plain, schedule}, {}, {CostEstimate{1, 1, {}}, MemoryPeaks{}}}}};
  repeat.metrics.cost = CostEstimate{1, 1, {}};
  repeat.metrics.memory.live = MemoryUsage{8, 8};
  ASSERT_TRUE(recost_selected_operation(repeat, {}, 16, fixed).has_value());
  const MidRepeat& planned = repeat.kind.get_if<MidOperationKind::Repeat>()->repeat;
  const CostEstimate body = CostEstimate{}.sequence(plain.metrics.cost).sequence(priced);
  EXPECT_EQ(body, (CostEstimate{100, 25, ExchangeFootprint{3, 9}}));
  EXPECT_EQ(planned.body.metrics.cost, body);
  EXPECT_EQ(planned.body.operations[1].metrics.cost, priced);
  EXPECT_EQ(repeat.metrics.cost, body.repeated(3));
  EXPECT_EQ(repeat.metrics.cost, (CostEstimate{300, 75, ExchangeFootprint{9, 9}}));
  EXPECT_EQ(repeat.metrics.memory.live, (MemoryUsage{8, 8}));

  // A refused schedule inside the body fails the repeat.
  MidOperation failing = repeat;
  EXPECT_FALSE(
      recost_selected_operation(failing, {}, 16, ScheduleVerdicts::refusing({0})).has_value());
}

TEST(FinalistCyclesFloor, CountsWhatBuildingAFinalistKeepsAndNothingForWhatItPricesAgain) {
  const cost::Vyx21CostModel chip;
  const cost::MemoizedCostModel costs(chip, 16);
  std::size_t products = 0;
  testing::internal::CaptureStderr();
  for (auto& [operations, values] : searched_branches()) {
    for (const MidOperation& operation : operations) {
      const uint64_t floor = finalist_cycles_floor(std::span(&operation, 1));
      EXPECT_EQ(floor, is_output_stationary(operation) ? 0 : operation.metrics.cost.cycles);
      std::vector<MidValue> consumed_values = values;
      auto consumed = consume_selected_operation(operation, consumed_values, 16, costs);
      if (!consumed.has_value())
        continue;
      ASSERT_TRUE(recost_selected_operation(*consumed, consumed_values, 16, costs).has_value());
      // Building keeps the floor and costs no less.
      EXPECT_EQ(finalist_cycles_floor(std::span(&*consumed, 1)), floor);
      EXPECT_LE(floor, consumed->metrics.cost.cycles);
      if (const auto* schedule = consumed->kind.get_if<MidOperationKind::Schedule>()) {
        // The chip's floor of a product's schedule is real work and bounds its price.
        const uint64_t schedule_floor = chip.selected_schedule_floor(schedule->stages, 16);
        EXPECT_GT(schedule_floor, 0u);
        EXPECT_LE(schedule_floor, consumed->metrics.cost.cycles);
      }
      products += is_output_stationary(operation) ? 1 : 0;
    }
  }
  (void)testing::internal::GetCapturedStderr();
  EXPECT_GT(products, 0u);

  MidOperation plain;
  plain.kind = MidOperationKind::Operator{};
  plain.metrics.cost = CostEstimate{30, 5, {}};
  MidOperation schedule;
  schedule.kind = MidOperationKind::Schedule{};
  schedule.metrics.cost = CostEstimate{1000, 1, {}};
  const auto repeat_of = [](std::vector<MidOperation> body, uint32_t count) {
    MidOperation repeat;
    repeat.kind = MidOperationKind::Repeat{MidRepeat{.count = count,
                                                     .carried_inputs = 0,
                                                     .invariant_inputs = 0,
                                                     .iterated_inputs = {},
                                                     .body = {{}, std::move(body), {}, {}}}};
    // Whatever the search charged for the loop, recosting replaces it.
    repeat.metrics.cost = CostEstimate{7, 0, {}};
    return repeat;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  MidOperation huge = plain;
  huge.metrics.cost.cycles = kMax / 2;
  const std::vector<std::pair<std::vector<MidOperation>, uint64_t>> cases = {
      {{}, 0},
      {{plain, schedule, plain}, 60},
      {{repeat_of({plain, schedule}, 3), plain}, 120},
      {{repeat_of({repeat_of({plain}, 2)}, 5)}, 300},
      {{repeat_of({plain}, 0)}, 0},
      {{huge, huge, plain}, kMax},
      {{repeat_of({huge}, 3)}, kMax},
  };
  for (const auto& [operations, expected] : cases) {
    SCOPED_TRACE(debug_text(operations));
    EXPECT_EQ(finalist_cycles_floor(operations), expected);
  }
}

}  // namespace
}  // namespace vyx::codegen::mid
