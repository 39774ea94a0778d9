#include "vyx/codegen/mid/plan_generation.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/memoization.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/print_test_support.h"
#include "vyx/diag/diag.h"

namespace vyx::codegen {

[[maybe_unused]] static void PrintTo(const TensorFormat& format, std::ostream* os) {
  *os << debug_text(format);
}

namespace mid {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

Layout one_tile() {
  return Layout::row_major(TensorTiling::replicated(1));
}

TensorType tensor(TensorShape shape, Precision precision, Layout layout = one_tile()) {
  return TensorType(std::move(shape), precision, std::move(layout));
}

PipelineConfig config_for(uint16_t tiles, std::vector<uint16_t> active = {}) {
  PipelineConfig config(tiles);
  config.resolved_active_tile_counts = active.empty() ? std::vector<uint16_t>{tiles} : active;
  return config;
}

Operation operation(uint32_t id, OperationKind kind, std::size_t inputs) {
  Operation op{.id = OperationId{id}, .inputs = {}, .results = {ValueId{100}}, .kind = kind};
  for (uint32_t i = 0; i < inputs; ++i)
    op.inputs.push_back(ValueId{i});
  return op;
}

// Generation for one operation on one configuration, with the planner's memoizing cost model
// and a sink that records the planner's events.
struct Generation {
  PipelineConfig config;
  cost::Vyx21CostModel hardware;
  cost::MemoizedCostModel costs;
  diag::CapturingSink sink;
  diag::ScopedSink installed;

  explicit Generation(PipelineConfig configuration)
      : config(std::move(configuration)), costs(hardware, config.tile_count), installed(sink) {}

  std::vector<OperatorCandidate> plans(const Operation& op, const std::vector<TensorType>& inputs,
                                       const TensorShape& output) const {
    // The beam search builds the cache key first and generates from the key's own flags.
    PlanCacheKey key;
    for (const TensorType& input : inputs) {
      key.input_shapes.push_back(input.shape);
      key.parameter_inputs.push_back(false);
    }
    return plans_for_operation(op, inputs, key.parameter_inputs, output, config, costs, false,
                               std::nullopt);
  }

  [[nodiscard]] std::vector<diag::Event> constraint_events() const {
    std::vector<diag::Event> events = sink.events();
    std::erase_if(events, [](const diag::Event& event) {
      return event.message != "applied GEMM plan constraint";
    });
    return events;
  }
};

// The constraint pinning one parallel plan of a product [8, 32] × [32, 32] on 8 tiles: a grid of
// 2 × 2 × 2, weights in standard memory with Direct staging of the interleaved class, and a
// streamed reduction.
GemmPlanConstraint pinned_parallel_plan(uint32_t source_operation) {
  return GemmPlanConstraint{
      .source_operation = source_operation,
      .geometry = {.block = {.inner = 16, .output_columns = 16},
                   .orientation = GemmOrientation::Normal,
                   .result = {.rows = 2, .columns = 2},
                   .order = GridOrder::ColumnsFast,
                   .distribution = GemmDistribution::Parallel{GemmGrid{2, 2, 2}}},
      .reduction = ReductionStaging::Streamed,
      .weight_memory_class = MemoryClass::Standard,
      .local_weight_staging = LocalOperandStaging::Direct{MemoryClass::Interleaved},
  };
}

// ---------------------------------------------------------------------------------------------
// Attention

// Query [heads, query rows, query width], key [heads, key rows, query width] and value
// [heads, key rows, value width], all F16.
std::vector<TensorType> attention_inputs(uint32_t heads, uint32_t query_rows, uint32_t query_width,
                                         uint32_t key_rows, uint32_t value_width) {
  return {tensor({heads, query_rows, query_width}, Precision::F16),
          tensor({heads, key_rows, query_width}, Precision::F16),
          tensor({heads, key_rows, value_width}, Precision::F16)};
}

Operation attention(AttentionOptions options = {}, uint32_t id = 7) {
  return operation(id, OperationKind::FlashAttention{options}, 3);
}

const AttentionPlan& attention_plan(const OperatorCandidate& candidate) {
  return std::get<OperatorDispatch::Attention>(candidate.compute().dispatch).plan;
}

PipelineConfig with_strategy(PipelineConfig config, AttentionStrategy strategy) {
  config.search_domain.attention_strategy = strategy;
  return config;
}

TEST(AttentionCandidates, PartitionTheQueriesPerHeadAndPadTheirBuffers) {
  // 4 heads on 8 tiles: 2 query partitions of 50 rows; 100 key rows make 2 key blocks of 64,
  // 128 padded rows; widths of 40 and 24 pad to 48 and 32.
  const Generation generation(config_for(8));
  const std::vector<TensorType> inputs = attention_inputs(4, 100, 40, 100, 24);
  const std::vector<OperatorCandidate> plans =
      generation.plans(attention(), inputs, TensorShape{4, 100, 24});

  const auto input = [](Layout layout) {
    return OperandRequirement(TensorFormat{Precision::F16, std::move(layout)}, 8)
        .with_materialization(OperandMaterialization::DispatchSlices);
  };
  const OperatorRequirements requirements{
      .inputs = {input(Layout::attention_query(4, 2)), input(Layout::attention_key(4, 2)),
                 input(Layout::attention_block_major_key_value(4, 2))},
      .output = OperandRequirement(TensorFormat{Precision::F32, Layout::attention_output(4, 2)}, 8),
      .output_aliasing = OutputAliasing::Fresh{},
      .memory_space = {},
  };
  const auto candidate = [&](AttentionBlocking blocking) {
    const AttentionPlan plan{
        .options = {},
        .kernel = {.accumulate = AccumulationPrecision::F32, .weights = GemmWeightLoad::Standard},
        .blocking = std::move(blocking),
        .padding = {.query_dimension = 48, .value_dimension = 32}};
    return OperatorCandidate(OperatorCandidate::Direct{
        OperatorPlan{.dispatch = OperatorDispatch::Attention{plan}, .requirements = requirements}});
  };
  const std::vector<OperatorCandidate> expected = {
      candidate(AttentionBlocking::Flash{.query_rows = 50, .key_rows = 64}),
      candidate(AttentionBlocking::Materialized{.query_rows = 50, .padded_key_rows = 128}),
  };
  EXPECT_EQ(plans, expected);
}

TEST(AttentionCandidates, QueryPartitionsAreBoundByRowsAndTilesPerHeadKeyBlocksByKeyRows) {
  struct Case {
    std::string name;
    uint16_t tiles;
    uint32_t heads;
    uint32_t query_rows;
    uint32_t key_rows;
    uint16_t query_partitions;
    uint32_t rows_per_partition;
    uint16_t key_partitions;
    uint32_t padded_key_rows;
  };
  const Case cases[] = {
      {"uneven rows round up", 8, 4, 101, 100, 2, 51, 2, 128},
      {"fewer rows than tiles per head", 8, 1, 3, 64, 3, 1, 1, 64},
      {"tiles per head round down", 7, 2, 10, 129, 3, 4, 3, 192},
      {"rows past 16 bits saturate", 65535, 1, 70000, 64, 65535, 2, 1, 64},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<OperatorCandidate>> plans = attention_plans(
        {}, attention_inputs(c.heads, c.query_rows, 40, c.key_rows, 40), config_for(c.tiles));
    ASSERT_TRUE(plans.has_value()) << c.name;
    ASSERT_EQ(plans->size(), 2u) << c.name;
    const auto heads = static_cast<uint16_t>(c.heads);
    const std::vector<OperandRequirement>& operands = plans->front().compute().requirements.inputs;
    EXPECT_EQ(operands[0].format.layout, Layout::attention_query(heads, c.query_partitions))
        << c.name;
    EXPECT_EQ(operands[1].format.layout, Layout::attention_key(heads, c.key_partitions)) << c.name;
    EXPECT_EQ(attention_plan(plans->front()).blocking,
              AttentionBlocking(
                  AttentionBlocking::Flash{.query_rows = c.rows_per_partition, .key_rows = 64}))
        << c.name;
    EXPECT_EQ(attention_plan(plans->back()).blocking,
              AttentionBlocking(AttentionBlocking::Materialized{
                  .query_rows = c.rows_per_partition, .padded_key_rows = c.padded_key_rows}))
        << c.name;
  }
}

TEST(AttentionCandidates, TheStrategyChoosesTheBlockings) {
  struct Case {
    AttentionStrategy strategy;
    std::vector<bool> flash;
  };
  const Case cases[] = {
      {AttentionStrategy::Flash, {true}},
      {AttentionStrategy::Materialized, {false}},
      {AttentionStrategy::Automatic, {true, false}},
  };
  for (const Case& c : cases) {
    const Generation generation(with_strategy(config_for(8), c.strategy));
    std::vector<bool> flash;
    for (const OperatorCandidate& plan : generation.plans(
             attention(), attention_inputs(4, 100, 40, 100, 40), TensorShape{4, 100, 40}))
      flash.push_back(attention_plan(plan).blocking.is<AttentionBlocking::Flash>());
    EXPECT_EQ(flash, c.flash) << static_cast<int>(c.strategy);
  }
}

TEST(AttentionCandidates, OnlyPlainF16AttentionWithTheKernelScaleGetsPlans) {
  // The kernels scale by 1 / sqrt(40) in f32: an explicit scale is honoured only when it is
  // exactly that value.
  const float kernel_scale = std::bit_cast<float>(kernel::attention_kernel_scale_bits(40));
  const PlannerSearchDomain f32_attention =
      PlannerSearchDomain().with_operator_precisions(OperatorClass::Attention, {Precision::F32});
  struct Case {
    std::string name;
    AttentionOptions options;
    PlannerSearchDomain domain;
    std::vector<TensorType> inputs;
    bool planned;
  };
  const std::vector<TensorType> inputs = attention_inputs(4, 100, 40, 100, 40);
  const Case cases[] = {
      {"default scale", {}, {}, inputs, true},
      {"kernel scale",
       {.causal = false, .scale = AttentionScale::value(kernel_scale)},
       {},
       inputs,
       true},
      {"other scale", {.causal = false, .scale = AttentionScale::value(0.5F)}, {}, inputs, false},
      {"causal", {.causal = true, .scale = {}}, {}, inputs, false},
      {"no F16 attention", {}, f32_attention, inputs, false},
      {"head counts differ",
       {},
       {},
       {inputs[0], inputs[1], tensor({2, 100, 40}, Precision::F16)},
       false},
      {"rank 2", {}, {}, {inputs[0], inputs[1], tensor({4, 4000}, Precision::F16)}, false},
      {"no heads", {}, {}, attention_inputs(0, 100, 40, 100, 40), false},
      {"heads past 16 bits", {}, {}, attention_inputs(65536, 100, 40, 100, 40), false},
  };
  for (const Case& c : cases) {
    PipelineConfig config = config_for(8);
    config.search_domain = c.domain;
    const Generation generation(config);
    EXPECT_EQ(!generation.plans(attention(c.options), c.inputs, TensorShape{4, 100, 40}).empty(),
              c.planned)
        << c.name;
  }
}

TEST(AttentionCandidates, ExtentsPastThirtyTwoBitsGetNoPlans) {
  // Rounding these up to whole panels or key blocks passes 2^32.
  struct Case {
    std::string name;
    uint16_t tiles;
    std::vector<TensorType> inputs;
  };
  const Case cases[] = {
      {"query width", 8, attention_inputs(4, 100, kU32Max - 7, 100, 40)},
      {"value width", 8, attention_inputs(4, 100, 40, 100, kU32Max - 7)},
      {"key rows", 65535, attention_inputs(1, 100, 40, kU32Max - 62, 40)},
  };
  ASSERT_EQ(attention_plans({}, attention_inputs(4, 100, 40, 100, 40), config_for(8))->size(), 2u);
  for (const Case& c : cases) {
    const std::optional<std::vector<OperatorCandidate>> plans =
        attention_plans({}, c.inputs, config_for(c.tiles));
    ASSERT_TRUE(plans.has_value()) << c.name;
    EXPECT_TRUE(plans->empty()) << c.name;
  }
}

TEST(AttentionCandidates, KeyBlocksBeyondTheTilesEndGenerationBeforeAnyConstraint) {
  // 12 heads over 384 key rows hold 12 × 6 = 72 key blocks at once, whatever the tiles per
  // head. A constraint names the operation, but generation ends before it is applied; with too
  // few tiles for one query partition per head, generation goes on and applies it.
  PipelineConfig config = config_for(64);
  config.search_domain = config.search_domain.with_gemm_plan_constraint(pinned_parallel_plan(7));
  const std::vector<TensorType> inputs = attention_inputs(12, 384, 64, 384, 64);
  const TensorShape output{12, 384, 64};

  // A scale the kernels cannot apply withholds the candidates but does not change that.
  for (const AttentionScale scale : {AttentionScale{}, AttentionScale::value(0.5F)}) {
    const Generation short_of_keys(config);
    EXPECT_TRUE(
        short_of_keys.plans(attention({.causal = false, .scale = scale}), inputs, output).empty());
    EXPECT_TRUE(short_of_keys.constraint_events().empty()) << debug_text(scale);
  }

  config.tile_count = 72;
  EXPECT_FALSE(attention_plans({}, inputs, config)->empty());

  config.tile_count = 11;
  const Generation short_of_queries(config);
  EXPECT_TRUE(short_of_queries.plans(attention(), inputs, output).empty());
  ASSERT_EQ(short_of_queries.constraint_events().size(), 1u);
}

TEST(AttentionCandidates, UnsupportedCandidatesAreDropped) {
  // A query width of 0 pads to no panel at all: attention generates its plans, but no kernel
  // runs them.
  const PipelineConfig config = config_for(8);
  const std::vector<TensorType> inputs = attention_inputs(4, 100, 0, 100, 40);
  ASSERT_EQ(attention_plans({}, inputs, config)->size(), 2u);
  EXPECT_TRUE(Generation(config).plans(attention(), inputs, TensorShape{4, 100, 40}).empty());
}

// ---------------------------------------------------------------------------------------------
// Constraints

TEST(PlansForOperation, AConstraintKeepsMatchingCandidatesAndReportsHowMany) {
  const Layout replicated = Layout::row_major(TensorTiling::replicated(8));
  const std::vector<TensorType> product = {tensor({8, 32}, Precision::F16, replicated),
                                           tensor({32, 32}, Precision::F16, replicated)};
  GemmPlanConstraint stationary = pinned_parallel_plan(3);
  stationary.geometry.distribution = GemmDistribution::OutputStationary{};
  struct Case {
    std::string name;
    Operation op;
    std::vector<TensorType> inputs;
    TensorShape output;
    GemmPlanConstraint constraint;
    bool matches;
  };
  const Case cases[] = {
      {"pinned product",
       operation(3, OperationKind::Gemm{}, 2),
       product,
       {8, 32},
       pinned_parallel_plan(3),
       true},
      {"output-stationary pin",
       operation(3, OperationKind::Gemm{}, 2),
       product,
       {8, 32},
       stationary,
       false},
      {"pinned GELU",
       operation(3, OperationKind::Gelu{}, 1),
       {tensor({8, 32}, Precision::F16, replicated)},
       {8, 32},
       pinned_parallel_plan(3),
       false},
  };
  for (const Case& c : cases) {
    PipelineConfig config = config_for(8);
    const Generation unconstrained(config);
    ASSERT_FALSE(unconstrained.plans(c.op, c.inputs, c.output).empty()) << c.name;
    EXPECT_TRUE(unconstrained.constraint_events().empty()) << c.name;

    config.search_domain = config.search_domain.with_gemm_plan_constraint(c.constraint);
    const Generation generation(config);
    const std::vector<OperatorCandidate> plans = generation.plans(c.op, c.inputs, c.output);
    EXPECT_EQ(plans.empty(), !c.matches) << c.name;
    for (const OperatorCandidate& plan : plans)
      EXPECT_TRUE(gemm::gemm_plan_matches(c.constraint, plan, plan.compute().requirements.inputs));

    const std::vector<diag::Event> events = generation.constraint_events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, diag::Level::Info);
    EXPECT_EQ(events[0].target, "vyx_codegen::mid");
    const std::vector<diag::Field> fields = {
        {"source_operation", "3"},
        {"matching_plans", std::to_string(plans.size())},
        {"constraint", debug_text(c.constraint)},
    };
    EXPECT_EQ(events[0].fields, fields) << c.name;
  }
}

TEST(PlansForOperation, KeepsOnlyCandidatesThatFitTheTileBudget) {
  // A GELU over [64, 1024] F32 on one tile holds 256 KiB in and out of place: plans exist within
  // the whole tile and none within 64 KiB. The F32 GELU has no device kernel yet; the planner
  // may call it all the same, since only the budget is tested.
  PipelineConfig config = config_for(1);
  config.search_domain.planned_kernels = PlannedKernels::Any;
  const Operation gelu = operation(0, OperationKind::Gelu{}, 1);
  const std::vector<TensorType> inputs = {tensor({64, 1024}, Precision::F32)};
  const std::vector<OperatorCandidate> raw =
      pointwise_plans(std::nullopt, inputs, TensorShape{64, 1024}, config);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(Generation(config).plans(gelu, inputs, TensorShape{64, 1024}).size(), raw.size());
  config.tile_memory_budget_bytes = 64 * 1024;
  EXPECT_TRUE(Generation(config).plans(gelu, inputs, TensorShape{64, 1024}).empty());
}

TEST(OperationPlans, CandidatesCallOnlyKernelsTheDeviceHasOnShardsTheyAccept) {
  struct Case {
    std::string name;
    OperationKind kind;
    std::vector<TensorType> inputs;
    TensorShape output;
    uint16_t tiles = 1;
    // The refusal reported by default (DeviceImplemented); empty when candidates remain.
    std::string refusal;
  };
  const auto add = OperationKind::Add{AddOptions{}};
  const Case cases[] = {
      {"F16 GELU of an even count", OperationKind::Gelu{},
       {tensor({1, 4}, Precision::F16)}, TensorShape{1, 4}, 1, ""},
      {"F32 GELU", OperationKind::Gelu{}, {tensor({1, 4}, Precision::F32)}, TensorShape{1, 4}, 1,
       "kernel Gelu has no device implementation"},
      {"F16 GELU of [1, 3]", OperationKind::Gelu{}, {tensor({1, 3}, Precision::F16)},
       TensorShape{1, 3}, 1,
       "kernel vyx_stack_gelu_tanh_approx_f16 requires an element count divisible by 2, got 3"},
      // Six elements in all, but three on each tile.
      {"F16 GELU of odd shards", OperationKind::Gelu{},
       {tensor({2, 3}, Precision::F16, Layout::row_sharded(2))}, TensorShape{2, 3}, 2,
       "kernel vyx_stack_gelu_tanh_approx_f16 requires an element count divisible by 2, got 3"},
      {"addition", add, {tensor({4, 8}, Precision::F16), tensor({4, 8}, Precision::F16)},
       TensorShape{4, 8}, 1, "kernel Add has no device implementation"},
  };
  for (const Case& c : cases) {
    const Operation op = operation(0, c.kind, c.inputs.size());
    const absl::InlinedVector<bool, 3> parameters(c.inputs.size(), false);
    PipelineConfig config = config_for(c.tiles);
    cost::Vyx21CostModel costs;
    const OperationPlans device =
        operation_plans(op, c.inputs, parameters, c.output, config, costs, false, std::nullopt);
    EXPECT_EQ(device.candidates.empty(), !c.refusal.empty()) << c.name;
    EXPECT_EQ(device.missing_kernel ? device.missing_kernel->message() : "", c.refusal)
        << c.name;

    config.search_domain = config.search_domain.with_planned_kernels(PlannedKernels::Any);
    const OperationPlans any =
        operation_plans(op, c.inputs, parameters, c.output, config, costs, false, std::nullopt);
    EXPECT_FALSE(any.candidates.empty()) << c.name << ": any kernel may be planned";
    EXPECT_EQ(any.missing_kernel, std::nullopt) << c.name;
  }
}

TEST(OperationPlans, AProductWhoseInputNeedsACastIsNeverGeneratedUnderDeviceKernels) {
  // F32 factors of a product planned in F16 only: every candidate casts them first.
  PipelineConfig config = config_for(1);
  config.search_domain =
      PlannerSearchDomain()
          .with_operator_precisions(OperatorClass::Gemm, {Precision::F16})
          .with_planned_kernels(PlannedKernels::DeviceImplemented);
  const Operation product = operation(0, OperationKind::Gemm{}, 2);
  const std::vector<TensorType> inputs = {tensor({16, 16}, Precision::F32),
                                          tensor({16, 16}, Precision::F32)};
  const absl::InlinedVector<bool, 3> parameters(2, false);
  cost::Vyx21CostModel costs;
  const OperationPlans plans = operation_plans(product, inputs, parameters, TensorShape{16, 16},
                                               config, costs, false, std::nullopt);
  EXPECT_TRUE(plans.candidates.empty());
  ASSERT_TRUE(plans.missing_kernel.has_value());
  EXPECT_EQ(plans.missing_kernel->message(),
            "kernel Cast { from: F32, to: F16 } has no device implementation");

  // Factors already in F16 need no cast.
  const std::vector<TensorType> f16 = {tensor({16, 16}, Precision::F16),
                                       tensor({16, 16}, Precision::F16)};
  const OperationPlans direct = operation_plans(product, f16, parameters, TensorShape{16, 16},
                                                config, costs, false, std::nullopt);
  EXPECT_FALSE(direct.candidates.empty());
  EXPECT_EQ(direct.missing_kernel, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Point-wise plans

const OperatorPlan& plan_of(const OperatorCandidate& candidate) {
  return candidate.compute();
}

TEST(PointwisePlans, GeluAndAdditionPlansKeepTheirKindMappingAndAnchorPrecision) {
  const PipelineConfig config = config_for(8, {2, 4});
  const TensorShape shape{4, 32};
  const Layout replicated = Layout::row_major(TensorTiling::replicated(8));
  struct Case {
    std::optional<AddOptions> add;
    std::vector<TensorType> inputs;
    std::vector<Precision> precisions;
  };
  const Case cases[] = {
      {std::nullopt, {tensor(shape, Precision::F16, replicated)}, {Precision::F16}},
      // GELU anchors on its first input only.
      {std::nullopt,
       {tensor(shape, Precision::F16, replicated), tensor(shape, Precision::F32, replicated)},
       {Precision::F16}},
      {AddOptions{},
       {tensor(shape, Precision::F32, replicated), tensor(shape, Precision::F16, replicated)},
       {Precision::F32, Precision::F16}},
  };
  for (const Case& c : cases) {
    const std::vector<OperatorCandidate> plans = pointwise_plans(c.add, c.inputs, shape, config);
    ASSERT_FALSE(plans.empty());
    std::vector<Precision> precisions;
    for (const OperatorCandidate& candidate : plans) {
      const OperatorPlan& plan = plan_of(candidate);
      ASSERT_TRUE(candidate.is<OperatorCandidate::Direct>());
      if (c.add.has_value()) {
        ASSERT_EQ(plan.dispatch, OperatorDispatch(OperatorDispatch::Add{
                                     *c.add, PointwiseInputMapping::BroadcastToOutput}));
      } else {
        ASSERT_EQ(plan.dispatch,
                  OperatorDispatch(OperatorDispatch::Gelu{PointwiseInputMapping::TileLocal}));
      }
      const TensorFormat& format = plan.requirements.output.format;
      for (const OperandRequirement& input : plan.requirements.inputs)
        EXPECT_EQ(input, OperandRequirement(format, 8));
      EXPECT_EQ(plan.requirements.output, OperandRequirement(format, 8));
      const std::vector<uint16_t> aliasable =
          c.inputs.size() == 1 ? std::vector<uint16_t>{0} : std::vector<uint16_t>{0, 1};
      EXPECT_EQ(plan.requirements.output_aliasing,
                OutputAliasing(OutputAliasing::MayAliasInputs{aliasable}));
      if (format.layout.tiling.linear_grain().has_value()) {
        EXPECT_TRUE(format.layout.tiling.tile_count == 2 || format.layout.tiling.tile_count == 4)
            << debug_text(format);
      }
      if (precisions.empty() || precisions.back() != format.precision)
        precisions.push_back(format.precision);
    }
    // Anchors contribute in input order, each in its own precision.
    EXPECT_EQ(precisions, c.precisions);
  }
}

TEST(PointwisePlans, AnchorsNeedTheOutputShapeAndAPermittedPrecision) {
  PipelineConfig config = config_for(4);
  config.search_domain =
      config.search_domain.with_operator_precisions(OperatorClass::Add, {Precision::F32});
  const TensorShape shape{4, 32};
  const TensorType broadcast = tensor({1, 32}, Precision::F32);
  const TensorType f16 = tensor(shape, Precision::F16);
  const TensorType f32 = tensor(shape, Precision::F32);
  EXPECT_TRUE(pointwise_plans(AddOptions{}, std::vector{broadcast, f16}, shape, config).empty());

  // Only the F32 input anchors; the broadcast operand may not be overwritten by the output.
  const std::vector<OperatorCandidate> plans =
      pointwise_plans(AddOptions{}, std::vector{broadcast, f32}, shape, config);
  ASSERT_FALSE(plans.empty());
  EXPECT_EQ(plan_of(plans.back()).requirements.output.format, f32.format);
  for (const OperatorCandidate& candidate : plans)
    EXPECT_EQ(plan_of(candidate).requirements.output_aliasing,
              OutputAliasing(OutputAliasing::MayAliasInputs{{1}}));
}

TEST(PointwisePlans, AlwaysStreamingUsesOnlyTheAnchorsOwnFormats) {
  PipelineConfig config = config_for(8, {2, 4, 8});
  config.conversion_streaming = ConversionStreamingPolicy::Always;
  const TensorType sharded = tensor({8, 32}, Precision::F16, Layout::row_sharded(8));
  const TensorType replicated = tensor({8, 32}, Precision::F16);
  const std::vector<OperatorCandidate> plans =
      pointwise_plans(AddOptions{}, std::vector{sharded, replicated}, TensorShape{8, 32}, config);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plan_of(plans[0]).requirements.output.format, sharded.format);
  EXPECT_EQ(plan_of(plans[1]).requirements.output.format, replicated.format);
}

TEST(PointwisePlans, EqualAnchorsYieldEachPlanOnce) {
  const PipelineConfig config = config_for(8, {2, 4, 8});
  const TensorType input = tensor({8, 32}, Precision::F16);
  const std::vector<OperatorCandidate> single = pointwise_plans(
      AddOptions{}, std::vector{input, tensor({32}, Precision::F16)}, TensorShape{8, 32}, config);
  const std::vector<OperatorCandidate> doubled =
      pointwise_plans(AddOptions{}, std::vector{input, input}, TensorShape{8, 32}, config);
  // No tile count splits a row of 32, so only the 8-tile flat format survives; then the input's
  // own format.
  ASSERT_EQ(single.size(), 2u);
  ASSERT_EQ(doubled.size(), single.size());
  for (std::size_t i = 0; i < doubled.size(); ++i)
    EXPECT_EQ(plan_of(doubled[i]).requirements.output, plan_of(single[i]).requirements.output);
}

// ---------------------------------------------------------------------------------------------
// Flat formats

TensorFormat flat(Precision precision, uint16_t tiles) {
  const auto grain = static_cast<uint32_t>(8 / precision.bytes());
  return TensorFormat{precision, Layout::logical_linear(tiles, grain)};
}

TEST(PointwiseFlatFormats, KeepTileCountsThatSplitFewerRowsOrUseMoreTiles) {
  // F32 groups of 2 elements. [4, 5] in 10 groups: 2 tiles start at element 10, a row start;
  // 4 tiles start at 6, 12 and 16, all inside rows, so both counts survive. [4, 6] in 12 groups:
  // neither count splits a row and 4 tiles beat 2.
  struct Case {
    TensorShape output;
    std::vector<uint16_t> counts;
    std::vector<TensorFormat> formats;
  };
  const Case cases[] = {
      {{4, 5}, {2, 4}, {flat(Precision::F32, 2), flat(Precision::F32, 4)}},
      {{4, 5}, {4, 2, 4}, {flat(Precision::F32, 2), flat(Precision::F32, 4)}},
      {{4, 6}, {2, 4}, {flat(Precision::F32, 4)}},
      // [2, 6] in 6 groups: 3 tiles start at elements 4 and 8; over 4 tiles the first two take
      // a group more, so they start at 4, 8 and 10, all inside rows: neither count wins.
      {{2, 6}, {3, 4}, {flat(Precision::F32, 3), flat(Precision::F32, 4)}},
      // No tiles to deal groups to: a count of 0 is passed over.
      {{4, 5}, {0, 2}, {flat(Precision::F32, 2)}},
      // No rows to split: the most tiles win.
      {{4, 0}, {2, 4}, {flat(Precision::F32, 4)}},
  };
  for (const Case& c : cases) {
    const PipelineConfig config = config_for(4, c.counts);
    EXPECT_EQ(pointwise_flat_formats(tensor(c.output, Precision::F32), c.output, config), c.formats)
        << debug_text(c.output);
  }
}

TEST(PointwiseFlatFormats, OutputsWithoutWholeGroupsHaveNone) {
  const PipelineConfig config = config_for(4, {2, 4});
  const TensorShape cases[] = {
      {},
      {3},
      {7, 3},
      // 2^96 elements cannot be counted.
      {kU32Max, kU32Max, kU32Max},
  };
  for (const TensorShape& output : cases)
    EXPECT_TRUE(pointwise_flat_formats(tensor(output, Precision::F32), output, config).empty())
        << debug_text(output);
}

TEST(PointwiseFlatFormats, RetainedOrdersAddTheirOwnLinearLayout) {
  // F16 groups of 4. A native Left anchor keeps 16-column grains when the element count and
  // the row width are multiples of 16; a Linear anchor's grain of 1 never fits a group.
  const PipelineConfig config = config_for(8, {2, 8});
  const Layout left{StorageOrder::Native(NativeKernelOrder::Left), TensorTiling::replicated(1),
                    MemoryClass::Interleaved};
  const auto formats = [&](const Layout& layout, TensorShape output) {
    return pointwise_flat_formats(tensor(output, Precision::F16, layout), output, config);
  };
  const auto retained = [&](uint16_t tiles) {
    return TensorFormat{Precision::F16, left.with_retained_order_linear_ownership(tiles, 16)};
  };

  const std::vector<TensorFormat> both_counts = {flat(Precision::F16, 2), retained(2),
                                                 flat(Precision::F16, 8), retained(8)};
  // [4, 32]: 2 tiles split no row, 8 tiles split four; [3, 48]: one and six.
  EXPECT_EQ(formats(left, {4, 32}), both_counts);
  EXPECT_EQ(formats(left, {3, 48}), both_counts);
  // Rows of 24 are no whole grains of 16 (8 tiles split no row and beat 2).
  EXPECT_EQ(formats(left, {8, 24}), (std::vector<TensorFormat>{flat(Precision::F16, 8)}));
  EXPECT_EQ(formats(one_tile(), {4, 32}),
            (std::vector<TensorFormat>{flat(Precision::F16, 2), flat(Precision::F16, 8)}));
}

// ---------------------------------------------------------------------------------------------
// Memory fit

TEST(PlanFitsOperatorMemory, APeakFitsExactlyTheBudgetLeftAfterTheReservation) {
  PipelineConfig config = config_for(1);
  config.standard_memory_reservation_bytes = 1000;
  const std::vector<TensorType> inputs = {tensor({16, 64}, Precision::F32)};
  const TensorShape output{16, 64};
  const OperatorPlan plan = plan_of(pointwise_plans(std::nullopt, inputs, output, config).back());
  const uint64_t peak =
      cost::resources::operator_memory_estimate(plan.dispatch, plan.requirements, inputs,
                                                TensorType(output, inputs[0].format))
          .peak.total();
  ASSERT_GT(peak, 0u);

  config.tile_memory_budget_bytes = peak + 1000;
  EXPECT_TRUE(plan_fits_operator_memory(plan, inputs, output, config));
  config.tile_memory_budget_bytes = peak + 999;
  EXPECT_FALSE(plan_fits_operator_memory(plan, inputs, output, config));
  // The tile's own memory bounds a larger budget.
  config.tile_memory_budget_bytes = std::numeric_limits<uint64_t>::max();
  config.standard_memory_reservation_bytes = config.target.memory_constraints().total_bytes;
  EXPECT_FALSE(plan_fits_operator_memory(plan, inputs, output, config));
}

TEST(PlanFitsOperatorMemory, InterleavedMemoryHasItsOwnLimit) {
  // A GELU over [128, 512] F32 in interleaved memory holds its input and output, 512 KiB: more
  // than a tile's interleaved memory, less than the whole tile.
  const PipelineConfig config = config_for(1);
  Layout interleaved = one_tile();
  interleaved.memory_class = MemoryClass::Interleaved;
  const std::vector<TensorType> inputs = {tensor({128, 512}, Precision::F32, interleaved)};
  const OperatorPlan plan =
      plan_of(pointwise_plans(std::nullopt, inputs, inputs[0].shape, config).back());
  const MemoryUsage peak =
      cost::resources::operator_memory_estimate(plan.dispatch, plan.requirements, inputs, inputs[0])
          .peak;
  const target::HardwareMemoryConstraints limits = config.target.memory_constraints();
  ASSERT_GT(peak.interleaved, limits.interleaved_bytes);
  ASSERT_LE(peak.total(), std::min(config.tile_memory_budget_bytes, limits.total_bytes));
  EXPECT_FALSE(plan_fits_operator_memory(plan, inputs, inputs[0].shape, config));
}

// ---------------------------------------------------------------------------------------------
// Plan cache key

TEST(PlanCacheKey, OrdersByShapesThenParameterFlagsThenSensitiveFormats) {
  const TensorFormat format{Precision::F16, one_tile()};
  const PlanCacheKey base{.input_shapes = {TensorShape{4, 8}},
                          .parameter_inputs = {true},
                          .format_sensitive_inputs = {{0, format}}};
  PlanCacheKey shorter_shape = base;
  shorter_shape.input_shapes = {TensorShape{4}};
  shorter_shape.parameter_inputs = {true, true};
  PlanCacheKey fewer_flags = base;
  fewer_flags.parameter_inputs = {false};
  fewer_flags.format_sensitive_inputs = {{1, format}};
  PlanCacheKey no_formats = base;
  no_formats.format_sensitive_inputs.clear();

  EXPECT_LT(shorter_shape, fewer_flags);
  EXPECT_LT(fewer_flags, no_formats);
  EXPECT_LT(no_formats, base);
  EXPECT_EQ(base, PlanCacheKey(base));
}

// ---------------------------------------------------------------------------------------------
// Candidates dropped for memory

// Generation notes the least own estimate of the candidates it dropped for memory, beside the
// first kernel refusal: a refusal for memory reports it when nothing else remains. Candidates
// dropped for a kernel are never sized, and a budget no candidate fits drops every other one.
TEST(OperationPlans, NoteTheLeastPeakOfTheCandidatesDroppedForMemory) {
  // F16 factors of a product that may be planned in F16 or F32: the F32 candidates cast them.
  PipelineConfig config = config_for(4);
  config.standard_memory_reservation_bytes = 1000;
  const Operation product = operation(0, OperationKind::Gemm{}, 2);
  const std::vector<TensorType> inputs = {tensor({64, 64}, Precision::F16),
                                          tensor({64, 64}, Precision::F16)};
  const TensorShape output{64, 64};
  const absl::InlinedVector<bool, 3> parameters(2, false);
  cost::Vyx21CostModel costs;
  const auto plans = [&] {
    return operation_plans(product, inputs, parameters, output, config, costs, false, std::nullopt);
  };
  const OperationPlans roomy = plans();
  ASSERT_FALSE(roomy.candidates.empty());
  ASSERT_TRUE(roomy.missing_kernel.has_value());
  EXPECT_EQ(roomy.least_memory, std::nullopt);
  std::vector<MemoryPeaks> peaks;
  for (const OperatorCandidate& candidate : roomy.candidates)
    peaks.push_back(operator_memory_peaks(candidate.compute(), inputs, output));
  const std::optional<MemoryPeaks> least = least_sized_peak(peaks);
  ASSERT_TRUE(least.has_value());

  // One byte short of the least: every candidate is dropped, the least noted.
  config.tile_memory_budget_bytes = least->total + 999;
  const OperationPlans tight = plans();
  EXPECT_TRUE(tight.candidates.empty());
  EXPECT_EQ(tight.least_memory, least);
  EXPECT_EQ(tight.missing_kernel, roomy.missing_kernel);

  // Exactly the least: those of its total are kept, and the least of the others noted.
  config.tile_memory_budget_bytes = least->total + 1000;
  const OperationPlans exact = plans();
  ASSERT_FALSE(exact.candidates.empty());
  for (const OperatorCandidate& candidate : exact.candidates)
    EXPECT_EQ(operator_memory_peaks(candidate.compute(), inputs, output).total, least->total);
  ASSERT_LT(exact.candidates.size(), roomy.candidates.size());
  ASSERT_TRUE(exact.least_memory.has_value());
  EXPECT_GT(exact.least_memory->total, least->total);
}

}  // namespace
}  // namespace mid
}  // namespace vyx::codegen
