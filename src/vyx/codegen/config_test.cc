/*
 * Checks the defaults, the builders and the tile-count derivation of the planner configuration.
 * Most tests build a value through chained calls and compare whole fields, so the order of
 * elements in a list counts as much as its content. The tile-count tests run tables of cases and
 * print the capacity or the case name on failure. Range arguments and braced lists reach different
 * overloads, so both forms are used.
 */
#include "vyx/codegen/config.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::codegen {
namespace {

using Counts = std::vector<uint16_t>;

// Pins every default, so a changed default has to be changed here too.
TEST(PipelineConfigs, NewHoldsTheDefaults) {
  const PipelineConfig config(12);
  EXPECT_EQ(config.target, target::HardwareTarget::Vyx21);
  EXPECT_EQ(config.tile_count, 12);
  EXPECT_TRUE(config.inputs.empty());
  EXPECT_TRUE(config.automatic_inputs.empty());
  EXPECT_EQ(config.search_domain, PlannerSearchDomain());
  EXPECT_EQ(config.planning_beam_width, 64u);
  EXPECT_EQ(config.exchange_schedule_finalists, 1u);
  // The constructor reads this and the next number from the default target's memory constraints,
  // so they follow the target description and not a constant in the configuration.
  EXPECT_EQ(config.standard_memory_reservation_bytes, 49152u);
  EXPECT_EQ(config.tile_memory_budget_bytes, 586960u);
  EXPECT_EQ(config.profiling, ProfilingConfig::Disabled);
  EXPECT_FALSE(config.diagnostic_checkpoints);
  EXPECT_EQ(config.conversion_streaming, ConversionStreamingPolicy::WhenRequired);
  EXPECT_TRUE(config.resolved_active_tile_counts.empty());

  // Zero tiles is accepted, because construction validates nothing.
  EXPECT_EQ(PipelineConfig(0).tile_count, 0);
}

// The expected map is compared whole, so an additional operator class or precision in the defaults
// fails as well as a missing one.
TEST(PlannerSearchDomains, DefaultPermitsTheStandardPrecisionsAndBothWeightClasses) {
  const PlannerSearchDomain domain;
  EXPECT_FALSE(domain.active_tiles.has_value());
  const std::map<OperatorClass, std::vector<Precision>> precisions = {
      {OperatorClass::Gemm, {Precision::F16, Precision::F32}},
      {OperatorClass::Gelu, {Precision::F16, Precision::F32}},
      {OperatorClass::Add, {Precision::F16, Precision::F32}},
      {OperatorClass::Attention, {Precision::F16}},
  };
  EXPECT_EQ(domain.operator_precisions, precisions);
  EXPECT_EQ(domain.weight_memory_classes,
            (std::vector<MemoryClass>{MemoryClass::Standard, MemoryClass::Interleaved}));
  EXPECT_EQ(domain.attention_strategy, AttentionStrategy::Automatic);
  EXPECT_TRUE(domain.gemm_plan_constraints.empty());
  // A plan of the default domain is one kernel build planning can build.
  EXPECT_EQ(domain.planned_kernels, PlannedKernels::DeviceImplemented);

  EXPECT_TRUE(domain.permits_precision(OperatorClass::Attention, Precision::F16));
  EXPECT_FALSE(domain.permits_precision(OperatorClass::Attention, Precision::F32));
  // F8 is absent from the default GEMM list, so it has to be permitted explicitly.
  EXPECT_FALSE(domain.permits_precision(OperatorClass::Gemm, Precision::F8E4M3(0)));
  EXPECT_TRUE(domain.permits_weight_memory(MemoryClass::Interleaved));
}

// The enumerators are the keys of the precision map, so this order is also the order in which the
// map is iterated.
TEST(PlannerSearchDomains, OperatorClassesOrderAsDeclared) {
  EXPECT_LT(OperatorClass::Gemm, OperatorClass::Gelu);
  EXPECT_LT(OperatorClass::Gelu, OperatorClass::Add);
  EXPECT_LT(OperatorClass::Add, OperatorClass::Attention);
}

// Each builder gets repeats, and the lists are deliberately not in default order, so that sorting
// instead of keeping first occurrences would show up.
TEST(PlannerSearchDomains, BuildersDropRepeatsAndKeepFirstOccurrenceOrder) {
  const PlannerSearchDomain domain =
      PlannerSearchDomain()
          .with_active_tile_counts({0, 4, 4, 2})
          .with_operator_precisions(OperatorClass::Gemm,
                                    {Precision::F32, Precision::F16, Precision::F32})
          .with_operator_precisions(OperatorClass::Gelu, std::vector<Precision>{})
          .with_operator_precisions(
              OperatorClass::Add,
              std::array{Precision::F8E4M3(-1), Precision::F8E4M3(2), Precision::F8E4M3(-1)})
          .with_weight_memory_classes(
              {MemoryClass::Interleaved, MemoryClass::Standard, MemoryClass::Interleaved});

  // From 0, 4, 4, 2 the zero is erased first and the second 4 is dropped, leaving 4, 2.
  EXPECT_EQ(domain.active_tiles, std::optional<Counts>(Counts{4, 2}));
  // The span is copied into a vector because std::span has no operator==.
  EXPECT_EQ(std::vector<Precision>(domain.precisions(OperatorClass::Gemm).begin(),
                                   domain.precisions(OperatorClass::Gemm).end()),
            (std::vector<Precision>{Precision::F32, Precision::F16}));
  // The empty list replaced the default F16 and F32 for this class instead of being merged with
  // them.
  EXPECT_TRUE(domain.precisions(OperatorClass::Gelu).empty());
  EXPECT_FALSE(domain.permits_precision(OperatorClass::Gelu, Precision::F16));
  EXPECT_FALSE(domain.permits_precision(OperatorClass::Gelu, Precision::F32));
  // Of the inputs with -1, 2 and -1, the last is a repeat. F8 values with different arguments
  // count as different precisions, so 0 is not permitted below.
  EXPECT_EQ(domain.precisions(OperatorClass::Add).size(), 2u);
  EXPECT_TRUE(domain.permits_precision(OperatorClass::Add, Precision::F8E4M3(2)));
  EXPECT_FALSE(domain.permits_precision(OperatorClass::Add, Precision::F8E4M3(0)));
  EXPECT_EQ(domain.weight_memory_classes,
            (std::vector<MemoryClass>{MemoryClass::Interleaved, MemoryClass::Standard}));

  // A class without any entry must behave like one with an empty list: the lookup yields an empty
  // span.
  PlannerSearchDomain no_entry;
  no_entry.operator_precisions.erase(OperatorClass::Attention);
  EXPECT_TRUE(no_entry.precisions(OperatorClass::Attention).empty());

  // Passing a vector selects the range template, whereas the braced list above selects the
  // initializer_list overload.
  const PlannerSearchDomain interleaved_only =
      PlannerSearchDomain().with_weight_memory_classes(std::vector{MemoryClass::Interleaved});
  EXPECT_FALSE(interleaved_only.permits_weight_memory(MemoryClass::Standard));
  EXPECT_TRUE(interleaved_only.permits_weight_memory(MemoryClass::Interleaved));
}

TEST(PlannerSearchDomains, BuildersOnANamedDomainLeaveItUnchanged) {
  const PlannerSearchDomain original;
  // The first call copies because the domain is const and named; the second works on the temporary
  // that the first returned.
  const PlannerSearchDomain changed = original.with_active_tile_counts(std::vector<uint16_t>{3})
                                          .with_weight_memory_classes({MemoryClass::Standard});
  EXPECT_EQ(original, PlannerSearchDomain());
  EXPECT_EQ(changed.active_tiles, std::optional<Counts>(Counts{3}));
}

// Builds a constraint that is identified by its source operation; the inner extent varies so that
// the old and the new constraint of one operation can be told apart.
GemmPlanConstraint constraint(uint32_t source_operation, uint32_t inner) {
  GemmPlanConstraint c;
  c.source_operation = source_operation;
  c.geometry.block = {.inner = inner, .output_columns = 64};
  return c;
}

// The second constraint for operation 3 removes the first and is appended, so operation 5 moves to
// the front: 3, 5 becomes 5, 3.
TEST(PlannerSearchDomains, AGemmPlanConstraintReplacesOneOfTheSameOperation) {
  const PlannerSearchDomain domain = PlannerSearchDomain()
                                         .with_gemm_plan_constraint(constraint(3, 16))
                                         .with_gemm_plan_constraint(constraint(5, 16))
                                         .with_gemm_plan_constraint(constraint(3, 32));
  const std::vector<GemmPlanConstraint> expected = {constraint(5, 16), constraint(3, 32)};
  EXPECT_EQ(domain.gemm_plan_constraints, expected);
}

TEST(ActiveTileCounts, CandidatesAreTheCapacityThenDescendingPowersOfTwo) {
  struct Case {
    uint16_t capacity;
    Counts expected;
  };
  // Capacities 1, 2 and 8 are powers of two and must not be listed twice; 65535 is the largest
  // capacity, where another doubling would leave the 16-bit range.
  const std::vector<Case> cases = {
      {0, {0}},
      {1, {1}},
      {2, {2, 1}},
      {6, {6, 4, 2, 1}},
      {8, {8, 4, 2, 1}},
      {1472, {1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {65535, {65535, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(candidate_active_tile_counts(c.capacity), c.expected) << c.capacity;
}

// Covers each reason for skipping an extent, then the merging of counts across several shapes.
TEST(ActiveTileCounts, ShapeAwareCountsAreMultiplesOfExtentsLeavingHalfIdleAtMost) {
  struct Case {
    std::string name;
    uint16_t capacity;
    std::vector<TensorShape> shapes;
    Counts expected;
  };
  // With capacity 64, extents 5, 12 and 6 all give 60 and 33 gives itself, so 60, 33 remains. With
  // capacity 9 the lower bound is 5, which the extent 5 just meets, while 4 gives 8.
  const std::vector<Case> cases = {
      {"one shape", 10, {TensorShape{3, 7}}, {9, 7}},
      {"extents equal to, below 2, above or beyond 16 bits",
       10,
       {TensorShape{10, 1, 11, 70000}},
       {}},
      {"capacity 0", 0, {TensorShape{3, 7}}, {}},
      {"capacity 1", 1, {TensorShape{1, 2}}, {}},
      {"largest multiple of a small extent", 16, {TensorShape{7}}, {14}},
      {"sorted without repeats over shapes",
       64,
       {TensorShape{5, 33}, TensorShape{12}, TensorShape{6, 5}},
       {60, 33}},
      {"odd capacity", 9, {TensorShape{4}, TensorShape{5}}, {8, 5}},
      {"no shapes", 10, {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shape_aware_active_tile_counts(c.capacity, c.shapes), c.expected) << c.name;
  // The table passes vectors to the template; this braced list goes through the initializer_list
  // overload, which has to give the same result.
  EXPECT_EQ(shape_aware_active_tile_counts(10, {TensorShape{3, 7}}), (Counts{9, 7}));
}

// Shapes matter only while no explicit list is set; the configured cases pass shapes too, to show
// that they are ignored.
TEST(ActiveTileCounts, DomainDerivesCountsOrTakesTheConfiguredOnes) {
  struct Case {
    std::string name;
    PlannerSearchDomain domain;
    uint16_t capacity;
    std::vector<TensorShape> shapes;
    Counts expected;
  };
  // For capacity 10 the powers of two follow the capacity, then 9 and 7 are appended from extents
  // 3 and 7. For capacity 12, extent 8 gives 8, already a candidate. A configured 16 is dropped at
  // capacity 8, and a list of zeros yields no counts at all, not the derived ones.
  const std::vector<Case> cases = {
      {"derived", PlannerSearchDomain(), 10, {TensorShape{3, 7}}, {10, 8, 4, 2, 1, 9, 7}},
      {"derived without repeating a candidate",
       PlannerSearchDomain(),
       12,
       {TensorShape{8}},
       {12, 8, 4, 2, 1}},
      {"configured, capped by the capacity",
       PlannerSearchDomain().with_active_tile_counts({4, 16, 2}),
       8,
       {TensorShape{3, 7}},
       {4, 2}},
      {"configured zeros only", PlannerSearchDomain().with_active_tile_counts({0}), 8, {}, {}},
      {"configured zeros only, large capacity",
       PlannerSearchDomain().with_active_tile_counts({0}),
       65535,
       {TensorShape{3, 7}},
       {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.domain.active_tile_counts(c.capacity, c.shapes), c.expected) << c.name;
  EXPECT_EQ(PlannerSearchDomain().active_tile_counts(10, {TensorShape{3, 7}}),
            (Counts{10, 8, 4, 2, 1, 9, 7}));
}

TEST(PipelineConfigs, AnInputIsFixedOrAutomaticNeverBoth) {
  const ValueId value{3};
  const ValueId other{4};
  const TensorFormat format{Precision::F16, Layout::row_sharded(2)};

  // Fixing the format removes only this value's automatic entry; the other value keeps its own.
  const PipelineConfig fixed_last = PipelineConfig(2)
                                        .with_automatic_input(value, Precision::F32)
                                        .with_automatic_input(other, Precision::F16)
                                        .with_input(value, format);
  EXPECT_EQ(fixed_last.inputs, (std::map<ValueId, TensorFormat>{{value, format}}));
  EXPECT_EQ(fixed_last.automatic_inputs, (std::map<ValueId, Precision>{{other, Precision::F16}}));

  // The reverse order: the automatic entry drops the format fixed before it.
  const PipelineConfig automatic_last =
      PipelineConfig(2).with_input(value, format).with_automatic_input(value, Precision::F32);
  EXPECT_TRUE(automatic_last.inputs.empty());
  EXPECT_EQ(automatic_last.automatic_inputs,
            (std::map<ValueId, Precision>{{value, Precision::F32}}));

  const TensorFormat replacement{Precision::F32, Layout::row_sharded(1)};
  // Fixing the same value twice keeps the later format, which a plain map insert would not do.
  const PipelineConfig replaced =
      PipelineConfig(2).with_input(value, format).with_input(value, replacement);
  EXPECT_EQ(replaced.inputs, (std::map<ValueId, TensorFormat>{{value, replacement}}));
}

TEST(PipelineConfigs, BeamWidthIsAtLeastOneAndDomainIsReplaced) {
  // Zero is raised to 1, while a width that is already positive passes through unchanged.
  EXPECT_EQ(PipelineConfig(4).with_planning_beam_width(0).planning_beam_width, 1u);
  EXPECT_EQ(PipelineConfig(4).with_planning_beam_width(7).planning_beam_width, 7u);

  const PlannerSearchDomain domain = PlannerSearchDomain().with_active_tile_counts({2});
  const PipelineConfig base(4);
  // The configuration is const and named, so the builder works on a copy and the base keeps its
  // default domain.
  const PipelineConfig changed = base.with_search_domain(domain);
  EXPECT_EQ(changed.search_domain, domain);
  EXPECT_EQ(base.search_domain, PlannerSearchDomain());
}

// The text is checked through debug_text and through fmt, so that both ways of printing give the
// same names.
TEST(PipelineConfigs, ProfilingTextIsTheVariantName) {
  EXPECT_EQ(debug_text(ProfilingConfig::Disabled), "Disabled");
  EXPECT_EQ(debug_text(ProfilingConfig::Overall), "Overall");
  EXPECT_EQ(fmt::format("{}", ProfilingConfig::Full), "Full");
}

}  // namespace
}  // namespace vyx::codegen
