#include "vyx/codegen/mid/retention.h"

#include <memory>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"

namespace vyx::codegen::mid {

// Failed comparisons show every field.
static void PrintTo(const FutureValueState& state, std::ostream* os) {
  *os << debug_text(state);
}

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kCastCycles = 7;
constexpr uint64_t kConversionCycles = 100;

// Graph values the branches below plan. kTag is never a future value: it only names a branch.
constexpr ValueId kA{0};
constexpr ValueId kB{1};
constexpr ValueId kC{2};
constexpr ValueId kD{3};
constexpr ValueId kTag{99};

// Prices every cast and every layout conversion at a fixed number of cycles and remembers the
// conversions it was asked for.
class FixedConversionCosts final : public cost::CostModel {
 public:
  struct Conversion {
    TensorShape shape;
    Precision precision;
    Layout from;
    Layout to;
    friend bool operator==(const Conversion&, const Conversion&) = default;
  };

  explicit FixedConversionCosts(uint64_t cast = kCastCycles,
                                uint64_t conversion = kConversionCycles)
      : cast_(cast), conversion_(conversion) {}

  mutable std::vector<Conversion> conversions;

  [[nodiscard]] target::HardwareTarget target() const override {
    return target::HardwareTarget::Vyx21;
  }
  [[nodiscard]] uint64_t operator_cycles(const OperatorDispatch&, const OperatorRequirements&,
                                         std::span<const TensorType>,
                                         const TensorType&) const override {
    return 0;
  }
  [[nodiscard]] uint64_t cast_cycles(const TensorType&, Precision) const override { return cast_; }
  [[nodiscard]] CostEstimate layout_conversion_cost(const TensorShape& shape, Precision precision,
                                                    const Layout& from,
                                                    const Layout& to) const override {
    conversions.push_back({shape, precision, from, to});
    return CostEstimate{.cycles = conversion_};
  }
  [[nodiscard]] CostEstimate rearrangement_cost(const TensorType&, const TensorType&,
                                                conversion::ConversionStrategy) const override {
    return {};
  }

 private:
  uint64_t cast_;
  uint64_t conversion_;
};

// A [64, 64] tensor with rows over `tiles` tiles. Tile counts are invisible to consumers, so
// types that differ only in them share a format family but not a signature.
TensorType rows(uint16_t tiles, Precision precision = Precision::F16) {
  return TensorType({64, 64}, precision, Layout::row_sharded(tiles));
}

TensorType replicated(Precision precision = Precision::F16) {
  return TensorType({64, 64}, precision, Layout::row_major(TensorTiling::replicated(1)));
}

// Builds a branch value by value.
struct BranchBuilder {
  BeamBranch branch;

  // A planned value holding `origin`, in its own storage group or in `group`'s.
  MidValueId plan(ValueId origin, TensorType type, std::optional<MidValueId> group = {}) {
    const MidValueId id = group.has_value()
                              ? branch.state.value_in_storage_group(origin, std::move(type), *group)
                              : branch.state.value(origin, std::move(type));
    branch.values[origin] = id;
    return id;
  }
  // A planned value that no graph value maps to, which only shifts later ids.
  void filler() { (void)branch.state.value(kTag, rows(1)); }
  // One operation charged `cycles`.
  void charge(uint64_t cycles) {
    MidOperation operation;
    operation.metrics.cost.cycles = cycles;
    branch.operations.push_back(std::move(operation));
  }
};

// A branch of one future value `kA` of `type`, charged `cycles`, with these peaks and named
// by `name` (the extent of a value no later operation needs).
BeamBranch ranked_branch(char name, TensorType type, uint64_t cycles, MemoryPeaks peaks = {}) {
  BranchBuilder builder;
  builder.plan(kA, std::move(type));
  builder.plan(kTag, TensorType({static_cast<uint32_t>(name)}, Precision::F16,
                                Layout::row_major(TensorTiling::replicated(1))));
  builder.charge(cycles);
  builder.branch.peak_memory = peaks;
  return builder.branch;
}

MemoryPeaks standard(uint64_t bytes) {
  return MemoryPeaks{.standard = bytes};
}

MemoryPeaks standard_interleaved(uint64_t standard_bytes, uint64_t interleaved_bytes) {
  return MemoryPeaks{.standard = standard_bytes, .interleaved = interleaved_bytes};
}

// The names of the retained branches, in order.
std::string names(const RetainedBeam& beam) {
  std::string out;
  for (const BeamBranch& branch : beam.retained)
    out.push_back(static_cast<char>(branch.state.get(branch.values.at(kTag)).tensor_type.shape[0]));
  return out;
}

// The counts (pareto_dominated, equivalent, diversity_representatives).
std::tuple<std::size_t, std::size_t, std::size_t> counts(const RetainedBeam& beam) {
  return {beam.pareto_dominated, beam.equivalent, beam.diversity_representatives};
}

RetainedBeam retain(std::vector<BeamBranch> branches, std::size_t width,
                    const RegionPlanningConstraints& constraints = {}) {
  return retain_pareto_beam(std::move(branches), {kA, kB}, constraints, FixedConversionCosts(),
                            width);
}

// ---------------------------------------------------------------------------------------------
// Future signature

TEST(FutureBeamState, RecordsTypesFlagsCopiesStorageClassesAndEqualFormats) {
  BranchBuilder builder;
  const MidValueId c = builder.plan(kC, rows(2));
  const MidValueId a = builder.plan(kA, rows(4, Precision::F32));
  builder.plan(kB, rows(2), c);
  builder.plan(kTag, rows(8));
  builder.branch.state.automatic_inputs.insert(a);
  builder.branch.state.parameter_values.insert(c);

  RegionPlanningConstraints constraints;
  constraints.allocation_copies[kB] = 3;
  constraints.required_equal_formats = {{kB, kC}, {kA, kC}, {kA, kD}};

  const FutureBeamState state = future_beam_state(builder.branch, {kA, kB, kC, kD}, constraints);

  // Ascending origins; kD is not planned and kTag is not needed. kA's group appears first, so
  // it is class 0 although its value was planned after kC's.
  const std::vector<FutureValueState> values = {
      {kA, rows(4, Precision::F32), true, false, 1, 0},
      {kB, rows(2), false, false, 3, 1},
      {kC, rows(2), false, true, 1, 1},
  };
  EXPECT_EQ(state.values, values);
  const std::vector<EqualFormatState> equal = {{kB, kC, true}, {kA, kC, false}, {kA, kD, false}};
  EXPECT_EQ(state.equal_formats_satisfied, equal);
}

TEST(FutureBeamState, IgnoresValueNumberingButNotTypesFlagsOrStorageSharing) {
  // Branches plan kA and kB of the same type; `filler` shifts ids, `shared` puts kB in kA's
  // storage group.
  struct Shape {
    bool filler = false;
    bool shared = false;
    TensorType b_type = rows(2);
    bool a_automatic = false;
  };
  const auto make = [](const Shape& shape) {
    BranchBuilder builder;
    if (shape.filler)
      builder.filler();
    const MidValueId a = builder.plan(kA, rows(2));
    builder.plan(kB, shape.b_type, shape.shared ? std::optional(a) : std::nullopt);
    if (shape.a_automatic)
      builder.branch.state.automatic_inputs.insert(a);
    return builder.branch;
  };
  struct Case {
    const char* name;
    Shape left;
    Shape right;
    bool equal;
  };
  const Case cases[] = {
      {"renumbered", {}, {.filler = true}, true},
      {"renumbered with sharing", {.shared = true}, {.filler = true, .shared = true}, true},
      {"sharing differs", {.filler = true}, {.filler = true, .shared = true}, false},
      {"layout differs", {}, {.b_type = replicated()}, false},
      {"tile count differs", {}, {.b_type = rows(4)}, false},
      {"automatic input differs", {}, {.a_automatic = true}, false},
  };
  for (const Case& c : cases) {
    const FutureBeamState left = future_beam_state(make(c.left), {kA, kB}, {});
    const FutureBeamState right = future_beam_state(make(c.right), {kA, kB}, {});
    EXPECT_EQ(left == right, c.equal) << c.name << "\n"
                                      << debug_text(left) << "\n"
                                      << debug_text(right);
  }
}

TEST(FutureBeamState, DebugTextNamesEveryField) {
  BranchBuilder builder;
  builder.plan(kA, rows(1));
  RegionPlanningConstraints constraints;
  constraints.required_equal_formats = {{kA, kB}};
  const std::string text = debug_text(future_beam_state(builder.branch, {kA}, constraints));
  EXPECT_TRUE(
      text.starts_with("FutureBeamState { values: [FutureValueState { origin: "
                       "ValueId(0), tensor_type: "))
      << text;
  EXPECT_TRUE(
      text.ends_with(", automatic_input: false, parameter: false, allocation_copies: 1, "
                     "storage_class: 0 }], equal_formats_satisfied: [(ValueId(0), "
                     "ValueId(1), false)] }"))
      << text;
}

TEST(FutureFormatCompatibility, ListsThePlannedFutureValuesByOrigin) {
  BranchBuilder builder;
  builder.plan(kC, replicated(Precision::F32));
  builder.plan(kA, rows(2));
  builder.plan(kTag, rows(2));
  const FutureFormatFamilies families = future_format_compatibility(builder.branch, {kA, kB, kC});
  const FutureFormatFamilies expected = {
      {kA, format_compatibility(rows(2).format)},
      {kC, format_compatibility(replicated(Precision::F32).format)},
  };
  EXPECT_EQ(families, expected);
}

// ---------------------------------------------------------------------------------------------
// Branch cycles and equality cost

TEST(BranchCycles, SumsOperationCyclesAndSaturates) {
  BranchBuilder builder;
  EXPECT_EQ(branch_cycles(builder.branch), 0u);
  builder.charge(5);
  builder.charge(7);
  EXPECT_EQ(branch_cycles(builder.branch), 12u);
  builder.charge(kMax - 3);
  EXPECT_EQ(branch_cycles(builder.branch), kMax);
}

TEST(FormatEqualityCost, PricesConvertingLeftIntoRightFormat) {
  struct Case {
    const char* name;
    std::optional<TensorType> left;
    std::optional<TensorType> right;
    uint64_t cost;
  };
  const Case cases[] = {
      {"equal formats", rows(2), rows(2), 0},
      {"precision only", rows(2), rows(2, Precision::F32), kCastCycles},
      {"layout only", rows(2), rows(4), kConversionCycles},
      {"both", rows(2), replicated(Precision::F32), kCastCycles + kConversionCycles},
      {"right unplanned", rows(2), std::nullopt, 0},
      {"left unplanned", std::nullopt, rows(4, Precision::F32), 0},
  };
  for (const Case& c : cases) {
    BranchBuilder builder;
    if (c.left)
      builder.plan(kA, *c.left);
    if (c.right)
      builder.plan(kB, *c.right);
    const std::pair<ValueId, ValueId> pair{kA, kB};
    EXPECT_EQ(format_equality_cost(builder.branch, {&pair, 1}, FixedConversionCosts()), c.cost)
        << c.name;
  }
}

TEST(FormatEqualityCost, ConvertsTheLeftShapeAndLayoutToTheRightPrecisionAndLayout) {
  BranchBuilder builder;
  builder.plan(kA, TensorType({8, 64}, Precision::F16, Layout::row_sharded(2)));
  builder.plan(kB, replicated(Precision::F32));
  const FixedConversionCosts costs;
  const std::pair<ValueId, ValueId> pair{kA, kB};
  (void)format_equality_cost(builder.branch, {&pair, 1}, costs);
  const std::vector<FixedConversionCosts::Conversion> expected = {
      {TensorShape{8, 64}, Precision::F32, Layout::row_sharded(2), replicated().format.layout}};
  EXPECT_EQ(costs.conversions, expected);
}

TEST(FormatEqualityCost, AConversionLoweringCannotCarryOutCostsTheMost) {
  // From the product's output order into a transposed block-major order: a staged conversion
  // whose rearrangement cannot write that order.
  const Layout produced{StorageOrder::Native(NativeKernelOrder::TransposedLeft),
                        TensorTiling::replicated(1), MemoryClass::Standard};
  const Layout carried{StorageOrder::Blocked(BlockedOrder::transposed_matrix(16, 16)),
                       TensorTiling::replicated(1), MemoryClass::Standard};
  BranchBuilder builder;
  builder.plan(kA, TensorType({64, 64}, Precision::F16, produced));
  builder.plan(kB, TensorType({64, 64}, Precision::F16, carried));
  builder.plan(kC, rows(2));
  const std::pair<ValueId, ValueId> unreachable{kA, kB};
  EXPECT_EQ(format_equality_cost(builder.branch, {&unreachable, 1}, FixedConversionCosts()), kMax);
  const std::pair<ValueId, ValueId> back{kB, kC};
  EXPECT_EQ(format_equality_cost(builder.branch, {&back, 1}, FixedConversionCosts()),
            kConversionCycles)
      << "into a row-major order it converts at its price";
}

TEST(FormatEqualityCost, AddsEveryPairAndSaturates) {
  BranchBuilder builder;
  builder.plan(kA, rows(2));
  builder.plan(kB, rows(2, Precision::F32));
  builder.plan(kC, rows(4));
  const std::vector<std::pair<ValueId, ValueId>> pairs = {{kA, kB}, {kA, kC}, {kB, kD}};
  EXPECT_EQ(format_equality_cost(builder.branch, pairs, FixedConversionCosts()),
            kCastCycles + kConversionCycles);
  EXPECT_EQ(format_equality_cost(builder.branch, pairs, FixedConversionCosts(kMax)), kMax);
}

// ---------------------------------------------------------------------------------------------
// Retention: grouping and filtering

TEST(RetainParetoBeam, EmptyInputKeepsNothing) {
  const RetainedBeam beam = retain({}, 4);
  EXPECT_TRUE(beam.retained.empty());
  EXPECT_EQ(counts(beam), std::tuple(0u, 0u, 0u));
}

TEST(RetainParetoBeam, FiltersEachFutureGroupByObjective) {
  struct Case {
    const char* name;
    std::vector<BeamBranch> branches;
    std::string kept;
    std::tuple<std::size_t, std::size_t, std::size_t> counts;
  };
  const Case cases[] = {
      {"equal objectives: the later one is equivalent",
       {ranked_branch('a', rows(2), 5, standard(10)), ranked_branch('b', rows(2), 5, standard(10))},
       "a",
       {0, 1, 0}},
      {"a later dominating branch evicts the earlier one",
       {ranked_branch('a', rows(2), 5, standard(10)), ranked_branch('b', rows(2), 5, standard(9))},
       "b",
       {1, 0, 0}},
      {"a later dominated branch is dropped",
       {ranked_branch('a', rows(2), 4, standard(10)), ranked_branch('b', rows(2), 5, standard(10))},
       "a",
       {1, 0, 0}},
      {"a newcomer evicts every survivor it dominates",
       {ranked_branch('a', rows(2), 5, standard_interleaved(10, 1)),
        ranked_branch('b', rows(2), 6, standard_interleaved(1, 10)),
        ranked_branch('c', rows(2), 4, standard_interleaved(20, 0)),
        ranked_branch('d', rows(2), 5, standard_interleaved(1, 1))},
       "cd",
       {2, 0, 0}},
      {"a trade-off keeps both",
       {ranked_branch('a', rows(2), 5, standard(10)), ranked_branch('b', rows(2), 4, standard(20))},
       "ba",
       {0, 0, 0}},
      {"an equal branch counts before a later one evicts the original",
       {ranked_branch('a', rows(2), 5, standard(10)), ranked_branch('b', rows(2), 5, standard(10)),
        ranked_branch('c', rows(2), 4, standard(9))},
       "c",
       {1, 1, 0}},
      {"different futures never compete",
       {ranked_branch('a', rows(2), 5, standard(10)), ranked_branch('b', rows(4), 4, standard(9)),
        ranked_branch('c', rows(2), 5, standard(10))},
       "ba",
       {0, 1, 0}},
  };
  for (const Case& c : cases) {
    const RetainedBeam beam = retain(c.branches, 8);
    EXPECT_EQ(names(beam), c.kept) << c.name;
    EXPECT_EQ(counts(beam), c.counts) << c.name;
  }
}

TEST(RetainParetoBeam, DifferentStorageSharingKeepsADominatedBranch) {
  const auto branch = [](char name, bool shared, uint64_t cycles) {
    BeamBranch branch = ranked_branch(name, rows(2), cycles, standard(10));
    BranchBuilder builder{std::move(branch)};
    builder.plan(kB, rows(2), shared ? std::optional(builder.branch.values.at(kA)) : std::nullopt);
    return builder.branch;
  };
  const RetainedBeam beam = retain({branch('a', false, 5), branch('b', true, 9)}, 8);
  EXPECT_EQ(names(beam), "ab");
  EXPECT_EQ(counts(beam), std::tuple(0u, 0u, 0u));
}

TEST(RetainParetoBeam, ObjectiveIncludesTheEqualFormatCost) {
  // Branch a is cheaper to run but leaves kA and kB in different layouts; b leaves them equal.
  const auto branch = [](char name, TensorType b_type, uint64_t cycles) {
    BranchBuilder builder{ranked_branch(name, rows(2), cycles)};
    builder.plan(kB, std::move(b_type));
    return builder.branch;
  };
  RegionPlanningConstraints constraints;
  constraints.required_equal_formats = {{kA, kB}};
  const std::vector<BeamBranch> branches = {branch('a', rows(4), 10),
                                            branch('b', rows(2), 10 + kConversionCycles - 1)};
  EXPECT_EQ(names(retain(branches, 1, constraints)), "b");
  EXPECT_EQ(names(retain(branches, 1)), "a");
}

TEST(RetainParetoBeam, SaturatedObjectivesTieAndKeepArrivalOrder) {
  // Without saturation b's objective would wrap to a small number and come first.
  BranchBuilder a{ranked_branch('a', rows(2), kMax)};
  a.plan(kB, rows(2));
  BranchBuilder b{ranked_branch('b', rows(2), kMax - 1)};
  b.plan(kB, rows(4));
  RegionPlanningConstraints constraints;
  constraints.required_equal_formats = {{kA, kB}};
  EXPECT_EQ(names(retain({a.branch, b.branch}, 2, constraints)), "ab");
}

TEST(RetainParetoBeam, SortsSurvivorsByCyclesThenArrival) {
  // Each in its own future group, so none is filtered.
  const RetainedBeam beam = retain({ranked_branch('a', rows(1), 5), ranked_branch('b', rows(2), 3),
                                    ranked_branch('c', rows(3), 5), ranked_branch('d', rows(4), 1)},
                                   4);
  EXPECT_EQ(names(beam), "dbac");
  EXPECT_EQ(counts(beam), std::tuple(0u, 0u, 0u));
}

// ---------------------------------------------------------------------------------------------
// Retention: selection beyond the width

// Selections beyond the width: the branches, the width, the names kept in order and the
// diversity representatives counted (nothing is filtered).
struct SelectionCase {
  const char* name;
  const std::vector<BeamBranch>& branches;
  std::size_t width;
  std::string kept;
  std::size_t representatives;
};

void expect_selections(std::initializer_list<SelectionCase> cases) {
  for (const SelectionCase& c : cases) {
    const RetainedBeam beam = retain(c.branches, c.width);
    EXPECT_EQ(names(beam), c.kept) << c.name;
    EXPECT_EQ(counts(beam), std::tuple(0u, 0u, c.representatives)) << c.name;
  }
}

TEST(RetainParetoBeam, SelectsFamiliesThenMemoryBestsThenCheapest) {
  // Family P is F16 rows (over 1, 2 or 3 tiles: same family, separate futures), family Q F32.
  const std::vector<BeamBranch> spread = {
      ranked_branch('A', rows(1), 1, standard(100)),
      ranked_branch('B', rows(1), 2, standard(50)),
      ranked_branch('C', rows(1, Precision::F32), 3, standard(200)),
      ranked_branch('D', rows(1), 4, standard(10)),
  };
  // A arg-min already kept adds nothing: the standard best is A itself, so D does not step in;
  // the interleaved best C joins and the fill takes B.
  const std::vector<BeamBranch> kept_minimum = {
      ranked_branch('A', rows(1), 1, standard_interleaved(10, 50)),
      ranked_branch('B', rows(2), 2, standard_interleaved(50, 40)),
      ranked_branch('C', rows(3), 3, standard_interleaved(60, 10)),
      ranked_branch('D', rows(4), 4, standard_interleaved(20, 60)),
  };
  // Ties in a memory dimension go to the cheaper entry, then to the earlier arrival.
  const std::vector<BeamBranch> ties = {
      ranked_branch('A', rows(1), 1, standard(50)),
      ranked_branch('B', rows(2), 3, standard(10)),
      ranked_branch('C', rows(3), 2, standard(10)),
      ranked_branch('D', rows(4), 2, standard(10)),
  };
  expect_selections({
      {"families, then standard", spread, 3, "ACD", 3},
      {"width 1 keeps the cheapest", spread, 1, "A", 1},
      {"a list within the width comes back whole", spread, 4, "ABCD", 0},
      {"a kept arg-min adds nothing", kept_minimum, 3, "ABC", 2},
      {"memory ties", ties, 2, "AC", 2},
  });
}

TEST(RetainParetoBeam, KeepsTheCheapestBranchOfEveryLevelOfMemoryBeforeTheFill) {
  // One family (F16 rows over 1 to 4 tiles); only `total` differs between the peaks.
  const auto total = [](uint64_t bytes) { return MemoryPeaks{.total = bytes}; };
  // A to D hold much memory and cost little, each in its own future; M holds less for more, L
  // least for most. The total best is L; M is the cheapest of its level, which the fill by cost
  // alone would drop for D.
  const std::vector<BeamBranch> levels = {
      ranked_branch('A', rows(1), 1, total(900)),  ranked_branch('B', rows(2), 2, total(900)),
      ranked_branch('C', rows(3), 3, total(900)),  ranked_branch('D', rows(4), 4, total(900)),
      ranked_branch('M', rows(1), 10, total(500)), ranked_branch('L', rows(1), 20, total(100)),
  };
  // A ladder of levels below A to D: the frontier is A, P, Q, R, L. With three places left
  // after the family (A) and the total best (L), it is sampled at its ends and its middle: Q
  // joins, and the fill takes B and C. With two, the samples are its ends, both kept already,
  // and the fill takes their places.
  const std::vector<BeamBranch> ladder = {
      ranked_branch('A', rows(1), 1, total(900)),  ranked_branch('B', rows(2), 2, total(900)),
      ranked_branch('C', rows(3), 3, total(900)),  ranked_branch('D', rows(4), 4, total(900)),
      ranked_branch('P', rows(1), 10, total(700)), ranked_branch('Q', rows(1), 11, total(500)),
      ranked_branch('R', rows(1), 12, total(300)), ranked_branch('L', rows(1), 20, total(100)),
  };
  expect_selections({
      {"the cheapest of a middle level", levels, 5, "ABCML", 3},
      {"a frontier sampled at its middle", ladder, 5, "ABCQL", 3},
      {"a frontier sampled at its ends only", ladder, 4, "ABCL", 2},
      {"a list within the width comes back whole", ladder, 8, "ABCDPQRL", 0},
  });
}

TEST(RetainParetoBeam, MemoryBestsFollowAFixedDimensionOrder) {
  // A is the cheapest and the only family; each other entry is alone best in one dimension and
  // the dearer the earlier its dimension comes, so the fill alone would pick the wrong ones.
  const MemoryPeaks high{100, 100, 100, 100, 100, 100};
  const auto best_in = [&](uint64_t MemoryPeaks::*dimension) {
    MemoryPeaks peaks = high;
    peaks.*dimension = 0;
    return peaks;
  };
  const std::vector<BeamBranch> branches = {
      ranked_branch('A', rows(1), 1, high),
      ranked_branch('s', rows(1), 16, best_in(&MemoryPeaks::standard)),
      ranked_branch('i', rows(1), 15, best_in(&MemoryPeaks::interleaved)),
      ranked_branch('t', rows(1), 14, best_in(&MemoryPeaks::total)),
      ranked_branch('m', rows(1), 13, best_in(&MemoryPeaks::maximum_standard_allocation)),
      ranked_branch('o', rows(1), 12, best_in(&MemoryPeaks::standard_contiguous_overflow)),
      ranked_branch('x', rows(1), 11, best_in(&MemoryPeaks::exchange_rows)),
  };
  const std::pair<std::size_t, std::string> cases[] = {
      {2, "As"}, {3, "Ais"}, {4, "Atis"}, {5, "Amtis"}, {6, "Aomtis"},
  };
  for (const auto& [width, kept] : cases) {
    const RetainedBeam beam = retain(branches, width);
    EXPECT_EQ(names(beam), kept) << "width " << width;
    EXPECT_EQ(counts(beam), std::tuple(0u, 0u, width)) << "width " << width;
  }
}

// ---------------------------------------------------------------------------------------------
// Memory peak and GEMM constraints

// x -> gelu -> y -> gelu -> z, then add(x, z): x stays needed until the add.
struct ChainFixture {
  ComputeGraph graph;
  ValueId x, y, z;
  BeamBranch branch;
  // Bytes of one [64, 64] F32 tensor on its single tile.
  static constexpr uint64_t kTensor = 64 * 64 * 4;

  ChainFixture() {
    x = *graph.host_input("x", {64, 64});
    y = *graph.gelu(x);
    z = *graph.gelu(y);
    (void)*graph.add(x, z);
    BranchBuilder builder;
    const TensorType type = replicated(Precision::F32);
    const MidValueId px = builder.plan(x, type);
    const MidValueId py = builder.plan(y, type);
    const MidValueId pz = builder.plan(z, type);
    for (const auto& [input, result] : {std::pair{px, py}, std::pair{py, pz}}) {
      MidOperation operation;
      operation.inputs = {input};
      operation.results = {result};
      builder.branch.operations.push_back(std::move(operation));
    }
    branch = std::move(builder.branch);
  }

  [[nodiscard]] uint64_t standard_peak(std::size_t operation_index, std::vector<ValueId> outputs,
                                       const std::map<ValueId, uint32_t>& multiplicity,
                                       bool x_is_a_parameter = false) const {
    const MidValueId initial[] = {branch.values.at(x)};
    BeamBranch measured = branch;
    if (x_is_a_parameter)
      measured.state.parameter_values.insert(initial[0]);
    return beam_memory_peak(measured, initial, graph.operations(), operation_index, outputs, graph,
                            multiplicity, target::HardwareTarget::Vyx21)
        .standard;
  }
};

TEST(BeamMemoryPeak, KeepsLaterInputsAndRequiredOutputsLiveWithTheirMultiplicity) {
  const ChainFixture f;
  struct Case {
    const char* name;
    std::size_t operation_index;
    std::vector<ValueId> outputs;
    std::map<ValueId, uint32_t> multiplicity;
    uint64_t tensors;
    bool x_is_a_parameter = false;
  };
  const Case cases[] = {
      {"x read after the step stays live", 1, {}, {}, 3},
      {"nothing read afterwards", 2, {}, {}, 2},
      {"a required output stays live", 2, {f.x}, {}, 3},
      {"multiplicity by origin", 1, {}, {{f.x, 2}}, 4},
      {"multiplicity of a value not live", 2, {}, {{f.z, 3}}, 4},
      // A parameter stays on the device for the next run: its storage is never free.
      {"a parameter stays live to the end", 2, {}, {}, 3, true},
      {"a parameter held with its multiplicity", 2, {}, {{f.x, 2}}, 4, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.standard_peak(c.operation_index, c.outputs, c.multiplicity, c.x_is_a_parameter),
              c.tensors * ChainFixture::kTensor)
        << c.name;
  }
}

// A parameter's storage is held to the end however the sweep gets there: going on from the
// parent's sweep gives the whole sweep's peaks and state.
TEST(BeamMemorySweep, HoldsAParameterToTheEndWhenGoingOnFromTheParent) {
  ChainFixture f;
  const MidValueId initial[] = {f.branch.values.at(f.x)};
  f.branch.state.parameter_values.insert(initial[0]);
  BeamBranch parent = f.branch;
  parent.operations = CowVector<MidOperation>({f.branch.operations[0]});
  std::vector<MidValue> made = f.branch.state.values.to_vector();
  made.pop_back();
  parent.state.values = CowVector<MidValue>(made);
  const auto sweep = [&](const BeamBranch& branch, const BeamBranch* from, ValueId live) {
    return beam_memory_sweep(branch, from, initial, {live}, {}, target::HardwareTarget::Vyx21);
  };
  parent.peak_sweep =
      std::make_shared<const cost::resources::PeakSweep>(sweep(parent, nullptr, f.y).sweep);
  const cost::resources::SweptPeaks whole = sweep(f.branch, nullptr, f.z);
  const cost::resources::SweptPeaks resumed = sweep(f.branch, &parent, f.z);
  EXPECT_EQ(whole.peaks.standard, 3 * ChainFixture::kTensor);
  EXPECT_TRUE(whole.sweep.live.contains(initial[0]));
  EXPECT_EQ(resumed.peaks, whole.peaks);
  EXPECT_EQ(resumed.sweep, whole.sweep);
}

// y = gelu(x) made by the first step and z = gelu(y) by the second, with three more inputs kept
// live throughout; the child then reads z with larger allocation needs. The parent's sweep holds
// z at its old size and cannot go on; the grandparent's sweep, before z was made, can, and the
// child's sweep comes to the whole sweep's peaks and state.
TEST(BeamMemorySweep, GoesOnFromAnEarlierSweepWhenTheLatestNoLongerApplies) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {64, 64});
  std::vector<ValueId> kept = {x};
  for (const char* name : {"a", "b", "c"})
    kept.push_back(*graph.host_input(name, {64, 64}));
  const ValueId y = *graph.gelu(x);
  const ValueId z = *graph.gelu(y);
  BranchBuilder builder;
  std::vector<MidValueId> initial;
  for (const ValueId input : kept)
    initial.push_back(builder.plan(input, replicated(Precision::F32)));
  const MidValueId py = builder.plan(y, replicated(Precision::F32));
  const MidValueId pz = builder.plan(z, replicated(Precision::F32));
  for (const auto& [input, result] : {std::pair{initial[0], py}, std::pair{py, pz}}) {
    MidOperation operation;
    operation.inputs = {input};
    operation.results = {result};
    builder.branch.operations.push_back(std::move(operation));
  }
  const cost::Vyx21CostModel sizes;
  const auto sweep = [&](const BeamBranch& branch, const BeamBranch* parent, ValueId read) {
    std::set<ValueId> live(kept.begin(), kept.end());
    live.insert(read);
    return beam_memory_sweep(branch, parent, initial, live, {}, target::HardwareTarget::Vyx21,
                             &sizes);
  };
  const auto swept = [](cost::resources::SweptPeaks peaks) {
    return std::make_shared<const cost::resources::PeakSweep>(std::move(peaks.sweep));
  };

  BeamBranch grandparent = builder.branch;
  grandparent.operations = CowVector<MidOperation>({builder.branch.operations[0]});
  std::vector<MidValue> made = builder.branch.state.values.to_vector();
  made.pop_back();
  grandparent.state.values = CowVector<MidValue>(made);
  grandparent.peak_sweep = swept(sweep(grandparent, nullptr, y));
  BeamBranch parent = builder.branch;
  parent.peak_sweep = swept(sweep(parent, &grandparent, z));
  parent.earlier_sweeps = earlier_sweeps_after(grandparent);
  BeamBranch child = parent;
  child.state.values[pz.index()].allocation.access_tail_bytes = 4096;

  const cost::resources::SweptPeaks whole = sweep(child, nullptr, z);
  EXPECT_GT(whole.peaks.standard, sweep(parent, nullptr, z).peaks.standard);
  const MidValueId outputs[] = {initial[0], initial[1], initial[2], initial[3], pz};
  const auto resumable = [&](const cost::resources::PeakSweep& from,
                             const CowVector<MidOperation>& operations,
                             const CowVector<MidValue>& values) {
    return cost::resources::resumed_region_peaks(from, operations, values, child.operations,
                                                 outputs, child.state.values, {},
                                                 target::HardwareTarget::Vyx21, &sizes)
        .has_value();
  };
  EXPECT_FALSE(resumable(*parent.peak_sweep, parent.operations, parent.state.values));
  ASSERT_EQ(parent.earlier_sweeps->size(), 1u);
  const SweptPrefix& earlier = parent.earlier_sweeps->front();
  EXPECT_TRUE(resumable(*earlier.sweep, earlier.operations, earlier.values));
  const cost::resources::SweptPeaks resumed = sweep(child, &parent, z);
  EXPECT_EQ(resumed.peaks, whole.peaks);
  EXPECT_EQ(resumed.sweep, whole.sweep);
}

TEST(BranchContainsGemmConstraint, MatchesPinnedSourceOperations) {
  struct Case {
    const char* name;
    std::vector<uint32_t> pinned;
    std::vector<std::optional<OperationId>> sources;
    bool contains;
  };
  const Case cases[] = {
      {"nothing pinned", {}, {OperationId{5}}, false},
      {"pinned operation planned", {5}, {OperationId{3}, OperationId{5}}, true},
      {"another operation planned", {5}, {OperationId{3}, std::nullopt}, false},
      {"any of several pins", {5, 3}, {std::nullopt, OperationId{3}}, true},
      {"no operations", {5}, {}, false},
  };
  for (const Case& c : cases) {
    PipelineConfig config(4);
    for (const uint32_t operation : c.pinned) {
      GemmPlanConstraint constraint;
      constraint.source_operation = operation;
      config.search_domain.gemm_plan_constraints.push_back(constraint);
    }
    BeamBranch branch;
    for (const auto& source : c.sources) {
      MidOperation operation;
      operation.source = source;
      branch.operations.push_back(std::move(operation));
    }
    EXPECT_EQ(branch_contains_gemm_constraint(branch, config), c.contains) << c.name;
  }
}

}  // namespace
}  // namespace vyx::codegen::mid
