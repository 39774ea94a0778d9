/*
 * Pins the arithmetic by which plans are costed, fitted into a tile's memory and compared. The
 * checks climb in layers: cost estimates are chained and repeated, memory usages become estimates
 * and then peaks, peaks are tested against a tile, and cost with peaks forms the metrics that
 * dominance and the frontier filter rank. Most fit checks share one small tile whose sizes can be
 * added up by hand. Sums that would pass 64 bits are expected to stop at the maximum, since a
 * wrapped figure would make a huge plan look cheap.
 */
#include "vyx/codegen/metrics.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::codegen {
namespace {

// Serves both as the result of a saturated sum and as a budget so large that the tile's own size
// is the limit that binds.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A small tile: 100 fixed standard bytes, 300 interleaved bytes in elements of 64, standard
// elements of one byte.
constexpr target::HardwareMemoryConstraints kSmallTile{.standard_fixed_bytes = 100,
                                                       .interleaved_bytes = 300,
                                                       .interleaved_element_bytes = 64,
                                                       .standard_element_bytes = 1,
                                                       .total_bytes = 1000,
                                                       .default_standard_reservation_bytes = 0};

// Leaves every other field at zero, so two objectives differ in at most two dimensions:
// objective(9, 11) against objective(10, 10) is a pure trade of cycles for standard bytes.
PlanMetrics<MemoryPeaks> objective(uint64_t cycles, uint64_t standard) {
  return PlanMetrics<MemoryPeaks>{.cost = {.cycles = cycles}, .memory = {.standard = standard}};
}

// ---------------------------------------------------------------------------------------------
// Cost estimates

TEST(CostEstimates, SequenceAddsAndKeepsTheLargerChunkMaximum) {
  // The footprint pair is phases, then the chunk maximum. Phases add up, 2 + 1 = 3, while the
  // chunk figure is a per-tile maximum and becomes max(3, 7) = 7, not 10.
  const CostEstimate first{.cycles = 10, .exchange_cycles = 4, .exchange_footprint = {2, 3}};
  const CostEstimate next{.cycles = 5, .exchange_cycles = 1, .exchange_footprint = {1, 7}};
  EXPECT_EQ(first.sequence(next),
            (CostEstimate{.cycles = 15, .exchange_cycles = 5, .exchange_footprint = {3, 7}}));
  // The larger maximum must win from either side, so the reversed order also gives 7.
  EXPECT_EQ(next.sequence(first).exchange_footprint.maximum_transfer_chunks_per_tile, 7u);

  // The three additive fields pass 64 bits when `first` is added, for example kMax - 1 + 4, and
  // clamp on their own. The chunk maximum still comes out as the ordinary max(1, 3) = 3.
  const CostEstimate huge{
      .cycles = kMax, .exchange_cycles = kMax - 1, .exchange_footprint = {kMax, 1}};
  EXPECT_EQ(
      huge.sequence(first),
      (CostEstimate{.cycles = kMax, .exchange_cycles = kMax, .exchange_footprint = {kMax, 3}}));
}

TEST(CostEstimates, RepeatedMultipliesButKeepsTheChunkMaximum) {
  const CostEstimate step{.cycles = 10, .exchange_cycles = 4, .exchange_footprint = {2, 3}};
  // Three runs triple the additive fields: 30 cycles, 12 exchange cycles, 6 phases. Repeating a
  // step makes no single transfer larger, so the chunk maximum stays 3.
  EXPECT_EQ(step.repeated(3),
            (CostEstimate{.cycles = 30, .exchange_cycles = 12, .exchange_footprint = {6, 3}}));
  // Zero repeats clear the sums but not the chunk maximum, so the result is not equal to a default
  // estimate.
  EXPECT_EQ(step.repeated(0),
            (CostEstimate{.cycles = 0, .exchange_cycles = 0, .exchange_footprint = {0, 3}}));
  // Saturation is decided field by field. With a count of 4294967295, half of kMax and a third of
  // kMax both overflow and clamp, while 1 exchange cycle times the count still fits and must stay
  // exact.
  const CostEstimate large{
      .cycles = kMax / 2, .exchange_cycles = 1, .exchange_footprint = {kMax / 3, 1}};
  EXPECT_EQ(large.repeated(4294967295u),
            (CostEstimate{
                .cycles = kMax, .exchange_cycles = 4294967295u, .exchange_footprint = {kMax, 1}}));
}

TEST(CostEstimates, OrderLexicographicallyInFieldOrder) {
  // Each pair makes the smaller side worse in all later fields, so the result can only come from
  // the first field that differs. Here 1 cycle beats 2 despite the nines behind it.
  EXPECT_LT((CostEstimate{.cycles = 1, .exchange_cycles = 9, .exchange_footprint = {9, 9}}),
            (CostEstimate{.cycles = 2, .exchange_cycles = 0, .exchange_footprint = {0, 0}}));
  EXPECT_LT((CostEstimate{.cycles = 1, .exchange_cycles = 1, .exchange_footprint = {9, 9}}),
            (CostEstimate{.cycles = 1, .exchange_cycles = 2, .exchange_footprint = {0, 0}}));
  // Inside the footprint, phases are compared before chunks: one phase with nine chunks sorts
  // ahead of two phases with none.
  EXPECT_LT((CostEstimate{.cycles = 1, .exchange_cycles = 1, .exchange_footprint = {1, 9}}),
            (CostEstimate{.cycles = 1, .exchange_cycles = 1, .exchange_footprint = {2, 0}}));
  EXPECT_LT((CostEstimate{.cycles = 1, .exchange_cycles = 1, .exchange_footprint = {1, 1}}),
            (CostEstimate{.cycles = 1, .exchange_cycles = 1, .exchange_footprint = {1, 2}}));
}

TEST(CostEstimates, ExchangeRowBytesFollowTheTargetEstimate) {
  // Four bytes per phase plus six rows of seven words per transfer chunk.
  const CostEstimate estimate{.cycles = 0, .exchange_cycles = 0, .exchange_footprint = {1, 1}};
  // One phase gives 4 bytes and one chunk gives 6 * 7 words of 4 bytes, 168, which makes 172.
  EXPECT_EQ(estimate.exchange_row_bytes(target::HardwareTarget::Vyx21), 172u);
  // Phases and chunks contribute separately and are not multiplied together: 3 * 4 = 12 and 2 *
  // 168 = 336.
  EXPECT_EQ((ExchangeFootprint{3, 2}.estimated_row_bytes(target::HardwareTarget::Vyx21)),
            12u + 336u);
  // There is no constant part, so a plan without exchange is charged no row bytes.
  EXPECT_EQ(CostEstimate{}.exchange_row_bytes(target::HardwareTarget::Vyx21), 0u);
}

TEST(CostEstimates, DebugTexts) {
  // Fields left out of the initializer are printed as zeros, and the footprint is nested under its
  // own type name.
  EXPECT_EQ(fmt::format("{}", CostEstimate{.cycles = 5}),
            "CostEstimate { cycles: 5, exchange_cycles: 0, exchange_footprint: "
            "ExchangeFootprint { phases: 0, maximum_transfer_chunks_per_tile: 0 } }");
}

// ---------------------------------------------------------------------------------------------
// Memory usage and estimates

TEST(MemoryUsages, SumsSaturateAndClassesAddToTheirField) {
  EXPECT_EQ((MemoryUsage{3, 4}.total()), 7u);
  EXPECT_EQ((MemoryUsage{kMax, 4}.total()), kMax);
  // Each class saturates separately: 1 + 2 = 3 stays exact beside kMax + 1, which clamps.
  EXPECT_EQ((MemoryUsage{1, kMax}.saturating_add(MemoryUsage{2, 1})), (MemoryUsage{3, kMax}));

  // Starts from zero usage and accumulates by class: 10 + 5 = 15 standard bytes, with the 20
  // interleaved bytes added in between left apart.
  MemoryUsage usage;
  usage.add_class(MemoryClass::Standard, 10);
  usage.add_class(MemoryClass::Interleaved, 20);
  usage.add_class(MemoryClass::Standard, 5);
  EXPECT_EQ(usage, (MemoryUsage{15, 20}));
  // Overflow in one class must not spill into the other, so the standard 15 is unchanged.
  usage.add_class(MemoryClass::Interleaved, kMax);
  EXPECT_EQ(usage, (MemoryUsage{15, kMax}));
}

TEST(MemoryEstimates, PeaksTakeThePeakUsageAndTheLargestTemporary) {
  // The live and temporary figures are nonzero and unlike the peak, so they would show up if they
  // leaked into the result. The total is 100 + 200 = 300, the row bytes are the argument, and the
  // contiguous overflow starts at 0.
  const MemoryEstimate estimate{.live = {1, 2},
                                .temporary = {3, 4},
                                .peak = {100, 200},
                                .maximum_standard_temporary_allocation = 40};
  EXPECT_EQ(estimate.peaks(17), (MemoryPeaks{.standard = 100,
                                             .interleaved = 200,
                                             .total = 300,
                                             .exchange_rows = 17,
                                             .maximum_standard_allocation = 40,
                                             .standard_contiguous_overflow = 0}));
  EXPECT_EQ(fmt::format("{}", estimate.peaks(17)),
            "MemoryPeaks { standard: 100, interleaved: 200, total: 300, exchange_rows: 17, "
            "maximum_standard_allocation: 40, standard_contiguous_overflow: 0 }");
}

// ---------------------------------------------------------------------------------------------
// Memory peaks

TEST(MemoryPeakFits, ReservationAndExchangeRowsShrinkTheContiguousRoom) {
  // Aligned interleaved 256 leaves 44 bytes of interleaved room, less than the fixed room of
  // 100 - (10 + 5) = 85.
  MemoryPeaks peaks{.standard = 0,
                    .interleaved = 250,
                    .total = 250,
                    .exchange_rows = 5,
                    .maximum_standard_allocation = 90};
  EXPECT_EQ(peaks.aligned_interleaved_bytes(kSmallTile), 256u);
  // The 90-byte allocation exceeds the larger of the two rooms, 85 bytes, by 5. The rooms are
  // alternatives and are not added together.
  EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(kSmallTile, 10), 5u);
  // By plain sums the plan would fit, since 10 + 256 = 266 is far below 1000. The 5 bytes of
  // contiguous overflow alone make it fail.
  EXPECT_FALSE(peaks.fits_with_budget(kSmallTile, 10, 1000));

  // An allocation of exactly the room still fits, so the limit is inclusive.
  peaks.maximum_standard_allocation = 85;
  EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(kSmallTile, 10), 0u);
  EXPECT_TRUE(peaks.fits_with_budget(kSmallTile, 10, 1000));

  // The recorded overflow compares against the whole fixed memory.
  MemoryPeaks observed{.exchange_rows = 5};
  // The 90 bytes lie within the 100 fixed bytes, so nothing is recorded.
  observed.observe(MemoryUsage{0, 260}, 90, kSmallTile);
  EXPECT_EQ(observed.standard_contiguous_overflow, 0u);
  // The result is 130 - 100 = 30. The 5 exchange row bytes do not reduce the room here, unlike in
  // the query with a reservation, which would otherwise give 35.
  observed.observe(MemoryUsage{0, 0}, 130, kSmallTile);
  EXPECT_EQ(observed.standard_contiguous_overflow, 30u);
}

TEST(MemoryPeakFits, InterleavedRoomServesLargeStandardAllocations) {
  // 64 interleaved bytes leave 236 bytes of interleaved memory, three whole elements of 64, for
  // one standard allocation: one that takes its own elements takes them whole.
  const MemoryPeaks peaks{.interleaved = 1, .maximum_standard_allocation = 192};
  // Three elements of 64 are exactly 192 bytes, so the allocation fits although it is larger than
  // the 100 fixed bytes.
  EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(kSmallTile, 0), 0u);
  // One byte more needs a fourth element. The overflow is counted in whole elements, 256 - 192 =
  // 64, and not as the single extra byte.
  EXPECT_EQ((MemoryPeaks{.interleaved = 1, .maximum_standard_allocation = 193})
                .standard_contiguous_overflow_with_reservation(kSmallTile, 0),
            64u);
  // Standard elements of 32 leave three of them in the 100 fixed bytes: four elements do not
  // fit, while 97 bytes that need no element of their own do.
  target::HardwareMemoryConstraints coarse = kSmallTile;
  coarse.standard_element_bytes = 32;
  // An interleaved peak of 300 aligns to 320 and leaves no interleaved room, so the fixed bytes
  // decide alone. Four elements take 128 bytes against the 96 that three provide, hence 32.
  EXPECT_EQ((MemoryPeaks{.interleaved = 300, .maximum_standard_allocation = 128})
                .standard_contiguous_overflow_with_reservation(coarse, 0),
            32u);
  EXPECT_EQ((MemoryPeaks{.interleaved = 300, .maximum_standard_allocation = 97})
                .standard_contiguous_overflow_with_reservation(coarse, 0),
            0u);
}

// An allocation of a tensor whose layout does not resolve counts kMax bytes, which is no size: its
// overflow is kMax too, never kMax less the room (a figure of no allocation), on either element
// size and in the observed record as well.
TEST(MemoryPeakFits, AnAllocationWithoutASizeOverflowsWithoutASize) {
  target::HardwareMemoryConstraints coarse = kSmallTile;
  coarse.standard_element_bytes = 32;
  // Rounding kMax up to 32-byte elements has no 64-bit result, while one-byte elements need no
  // rounding, so the two tiles pose different cases for the same figure.
  for (const target::HardwareMemoryConstraints& tile : {kSmallTile, coarse}) {
    const MemoryPeaks peaks{.maximum_standard_allocation = kMax};
    EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(tile, 0), kMax);
    // A reservation shrinks the room, but it must not turn kMax into some other number.
    EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(tile, 10), kMax);
    MemoryPeaks observed;
    observed.observe(MemoryUsage{kMax, 0}, kMax, tile);
    EXPECT_EQ(observed.standard_contiguous_overflow, kMax);
  }
}

TEST(MemoryPeakFits, InterleavedPeaksCountInWholeElements) {
  // Zero bytes take no element, one byte takes a whole one, and an exact multiple such as 64 is
  // not pushed up to the next.
  EXPECT_EQ(MemoryPeaks{.interleaved = 0}.aligned_interleaved_bytes(kSmallTile), 0u);
  EXPECT_EQ(MemoryPeaks{.interleaved = 1}.aligned_interleaved_bytes(kSmallTile), 64u);
  EXPECT_EQ(MemoryPeaks{.interleaved = 64}.aligned_interleaved_bytes(kSmallTile), 64u);
  EXPECT_EQ(MemoryPeaks{.interleaved = 65}.aligned_interleaved_bytes(kSmallTile), 128u);
  // The next multiple of 64 above kMax would be 2^64, so the rounding clamps where it would
  // otherwise wrap to 0.
  EXPECT_EQ(MemoryPeaks{.interleaved = kMax}.aligned_interleaved_bytes(kSmallTile), kMax);

  // The budget holds the standard peak beside whole interleaved elements, whatever the total.
  const MemoryPeaks peaks{.standard = 37, .interleaved = 65, .total = 50};
  // The standard 37 plus 65 rounded up to 128 makes 165. The recorded total of 50 is set too low
  // on purpose to show that it is not read.
  EXPECT_EQ(peaks.budgeted_bytes(kSmallTile), 165u);
  EXPECT_EQ((MemoryPeaks{.standard = kMax, .interleaved = 1}.budgeted_bytes(kSmallTile)), kMax);

  // One interleaved byte takes a whole element of the 100-byte budget.
  EXPECT_EQ((MemoryPeaks{.standard = 37, .interleaved = 1}.standard_excess_with_budget(kSmallTile,
                                                                                       0, 100)),
            1u);
  // Here 36 + 64 = 100 meets the budget exactly. With 37 standard bytes, as above, the sum is 101
  // and the excess 1.
  EXPECT_EQ((MemoryPeaks{.standard = 36, .interleaved = 1}.standard_excess_with_budget(kSmallTile,
                                                                                       0, 100)),
            0u);
  // The reservation counts on the standard side; the tile's 1000 bytes cap a larger budget.
  EXPECT_EQ((MemoryPeaks{.standard = 36}.standard_excess_with_budget(kSmallTile, 10, 40)), 6u);
  // The reservation brings the need to 990 + 20 = 1010, and the excess is measured from the tile's
  // 1000 bytes because the budget of kMax is capped there.
  EXPECT_EQ((MemoryPeaks{.standard = 990}.standard_excess_with_budget(kSmallTile, 20, kMax)), 10u);
  EXPECT_TRUE((MemoryPeaks{.standard = 36}.fits_with_budget(kSmallTile, 0, 100)));
  EXPECT_FALSE(
      (MemoryPeaks{.standard = 37, .interleaved = 1}.fits_with_budget(kSmallTile, 0, 100)));
  EXPECT_TRUE((MemoryPeaks{.standard = 36, .interleaved = 1}.fits_with_budget(kSmallTile, 0, 100)));
}

TEST(MemoryPeakFits, TheFitTestTable) {
  // One row per rule of the fit test. The name is printed on failure, as the index alone would say
  // little.
  struct Case {
    std::string name;
    MemoryPeaks peaks;
    uint64_t reservation;
    uint64_t budget;
    bool fits;
  };
  // Fields a row leaves out are zero, so a row fails for the reason it names. The limit cases come
  // in pairs one step apart: 256 interleaved bytes fit and 257 do not, and an allocation of 70
  // fits where 71 does not. With the reservation of 84 the two arenas come to 660 + 256 + 84 =
  // 1000, exactly the tile.
  const std::vector<Case> cases = {
      {"interleaved peak above the interleaved memory never fits",
       {.interleaved = 301},
       0,
       kMax,
       false},
      // Interleaved data ends on an element boundary inside interleaved memory: the 300 bytes
      // hold four whole elements of 64, and the 44 bytes past them hold none.
      {"interleaved peak past the last whole element never fits",
       {.interleaved = 257},
       0,
       kMax,
       false},
      {"interleaved peak at the interleaved memory's end never fits",
       {.interleaved = 300},
       0,
       kMax,
       false},
      {"interleaved peak at the last whole element", {.interleaved = 256}, 0, kMax, true},
      // 660 + 256 + 90 = 1006 > 1000 although the simultaneous total is small.
      {"disjoint arenas: both peaks and the reservation are reserved",
       {.standard = 660, .interleaved = 250, .total = 660},
       90,
       kMax,
       false},
      {"disjoint arenas at the limit",
       {.standard = 660, .interleaved = 250, .total = 660},
       84,
       kMax,
       true},
      {"a budget below the tile binds", {.standard = 600}, 0, 599, false},
      {"a budget above the tile has no effect", {.standard = 1001}, 0, 5000, false},
      {"the whole tile", {.standard = 1000}, 0, 1000, true},
      {"the simultaneous total plays no part", {.standard = 10, .total = kMax}, 0, 1000, true},
      {"a saturating reservation", {.standard = 10}, kMax, kMax, false},
      // Full interleaved elements leave 44 bytes of interleaved room, less than the fixed room:
      // 100 - (10 + 20) = 70 bytes.
      {"contiguous overflow with the reservation",
       {.standard = 10, .interleaved = 256, .exchange_rows = 20, .maximum_standard_allocation = 71},
       10,
       1000,
       false},
      {"contiguous fit with the reservation",
       {.standard = 10, .interleaved = 256, .exchange_rows = 20, .maximum_standard_allocation = 70},
       10,
       1000,
       true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.peaks.fits_with_budget(kSmallTile, c.reservation, c.budget), c.fits) << c.name;
}

TEST(MemoryPeakFits, FitsIsTheWholeTileWithoutReservation) {
  // An interleaved peak of 256 leaves 1000 - 256 = 744 standard bytes, so the values 743, 744 and
  // 745 straddle the limit.
  for (const uint64_t standard : {0u, 500u, 743u, 744u, 745u, 1000u}) {
    const MemoryPeaks peaks{.standard = standard, .interleaved = 256};
    EXPECT_EQ(peaks.fits(kSmallTile), peaks.fits_with_budget(kSmallTile, 0, 1000)) << standard;
    // Checks the limit by itself, because the comparison above would also hold if both functions
    // were wrong in the same way.
    EXPECT_EQ(peaks.fits(kSmallTile), standard <= 744) << standard;
  }
}

TEST(MemoryPeaks, ConservativeTensorUsageDropsExchangeRows) {
  // The exchange rows come off the standard side, 50 - 20 = 30, and the interleaved bytes pass
  // through unchanged.
  EXPECT_EQ((MemoryPeaks{.standard = 50, .interleaved = 7, .exchange_rows = 20})
                .conservative_tensor_usage(),
            (MemoryUsage{30, 7}));
  // With more row bytes than standard bytes the difference stops at 0, where unsigned subtraction
  // would wrap to a huge usage.
  EXPECT_EQ((MemoryPeaks{.standard = 10, .interleaved = 7, .exchange_rows = 20})
                .conservative_tensor_usage(),
            (MemoryUsage{0, 7}));
}

TEST(MemoryPeaks, ObserveRaisesEachPeakSeparately) {
  // The row bytes are set beforehand and must survive, since observing a usage does not touch
  // them.
  MemoryPeaks peaks{.exchange_rows = 9};
  peaks.observe(MemoryUsage{50, 10}, 20, kSmallTile);
  peaks.observe(MemoryUsage{30, 40}, 5, kSmallTile);
  // Standard peaks in the first call and interleaved in the second. The total is the larger
  // simultaneous sum, max(60, 70) = 70, and not 50 + 40 = 90, as the two peaks never occur
  // together.
  EXPECT_EQ(peaks, (MemoryPeaks{.standard = 50,
                                .interleaved = 40,
                                .total = 70,
                                .exchange_rows = 9,
                                .maximum_standard_allocation = 20,
                                .standard_contiguous_overflow = 0}));
}

// ---------------------------------------------------------------------------------------------
// Dominance and the Pareto filter

TEST(ParetoDominance, EveryDimensionCounts) {
  const PlanMetrics<MemoryPeaks> base = objective(10, 10);
  // Positions 0 and 2 hold cycles and standard bytes. The array order matches the indices used
  // below, so a failing index names its dimension.
  EXPECT_EQ(base.pareto_dimensions(), (std::array<uint64_t, 8>{10, 0, 10, 0, 0, 0, 0, 0}));

  // One step better in each of the eight dimensions in turn.
  const std::vector<PlanMetrics<MemoryPeaks>> worse = [] {
    // Starts from eight copies of the base and raises one dimension by one in each, so entry i is
    // worse than the base in dimension i and equal in the rest.
    std::vector<PlanMetrics<MemoryPeaks>> out(8, objective(10, 10));
    out[0].cost.cycles = 11;
    out[1].cost.exchange_cycles = 1;
    out[2].memory.standard = 11;
    out[3].memory.interleaved = 1;
    out[4].memory.total = 1;
    out[5].memory.maximum_standard_allocation = 1;
    out[6].memory.standard_contiguous_overflow = 1;
    out[7].memory.exchange_rows = 1;
    return out;
  }();
  for (std::size_t i = 0; i < worse.size(); ++i) {
    // Being better in a single dimension is enough when the others tie. The reverse check guards
    // against a comparison that would hold both ways.
    EXPECT_TRUE(base.dominates(worse[i])) << i;
    EXPECT_FALSE(worse[i].dominates(base)) << i;
  }
  // Dominance is strict: metrics do not dominate an equal set, which is what lets equal candidates
  // stay on the frontier together.
  EXPECT_FALSE(base.dominates(base));
  // Better in one dimension, worse in another: neither dominates.
  EXPECT_FALSE(objective(9, 11).dominates(objective(10, 10)));
  EXPECT_FALSE(objective(10, 10).dominates(objective(9, 11)));
}

TEST(ParetoDominance, ExchangeFootprintIsNotADimension) {
  PlanMetrics<MemoryPeaks> a = objective(10, 10);
  PlanMetrics<MemoryPeaks> b = objective(10, 10);
  // The footprint is the sole difference. Equality sees it but dominance does not, so the two are
  // unequal and still neither removes the other.
  b.cost.exchange_footprint = {5, 5};
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.dominates(b));
  EXPECT_FALSE(b.dominates(a));

  // The constant key puts both into one class. Otherwise they could survive merely by being in
  // different classes.
  const auto [frontier, dropped] = pareto_frontier(
      std::vector<PlanMetrics<MemoryPeaks>>{a, b}, [](const auto&) { return 0; },
      [](const PlanMetrics<MemoryPeaks>& m) { return m; });
  EXPECT_EQ(frontier, (std::vector<PlanMetrics<MemoryPeaks>>{a, b}));
  EXPECT_EQ(dropped, 0u);
}

// The family is the class key for the filter, and the name lets a test say which candidates
// survived.
struct Candidate {
  std::string name;
  int family = 0;
  PlanMetrics<MemoryPeaks> metrics;
};

std::vector<std::string> names(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const Candidate& c : candidates)
    out.push_back(c.name);
  return out;
}

// Runs the frontier filter by family and reduces the survivors to names in frontier order, next to
// the number of candidates removed.
std::pair<std::vector<std::string>, std::size_t> filter(std::vector<Candidate> candidates) {
  auto [frontier, dropped] = pareto_frontier(
      std::move(candidates), [](const Candidate& c) { return c.family; },
      [](const Candidate& c) { return c.metrics; });
  return {names(frontier), dropped};
}

TEST(ParetoFrontiers, KeepTheNonDominatedOfEachClassInArrivalOrder) {
  struct Case {
    std::string name;
    std::vector<Candidate> candidates;
    std::vector<std::string> frontier;
    std::size_t dropped;
  };
  // The dropped count covers evicted candidates and refused arrivals alike, so survivors and
  // dropped add up to the input. In the first row A and B trade 10 against 12 cycles and 10
  // against 9 bytes, so both are held until C beats both. In the eviction row D at (4, 4) removes
  // B at (5, 5), but A and C each keep a 1 that D cannot match.
  const std::vector<Case> cases = {
      {"a later candidate evicts everything it dominates",
       {{"A", 0, objective(10, 10)}, {"B", 0, objective(12, 9)}, {"C", 0, objective(5, 5)}},
       {"C"},
       2},
      {"classes never remove each other",
       {{"A", 0, objective(10, 10)}, {"B", 1, objective(5, 5)}},
       {"A", "B"},
       0},
      {"a dominated arrival is dropped",
       {{"A", 0, objective(5, 5)}, {"B", 0, objective(6, 5)}, {"C", 1, objective(7, 7)}},
       {"A", "C"},
       1},
      {"equal objectives both stay",
       {{"A", 0, objective(5, 5)}, {"B", 0, objective(5, 5)}},
       {"A", "B"},
       0},
      {"survivors keep their order around an eviction",
       {{"A", 0, objective(1, 9)},
        {"B", 0, objective(5, 5)},
        {"C", 0, objective(9, 1)},
        {"D", 0, objective(4, 4)}},
       {"A", "C", "D"},
       1},
      {"no candidates", {}, {}, 0},
  };
  for (const Case& c : cases) {
    // The filter takes its list by value, so the constant case is copied and stays usable for the
    // checks.
    const auto [frontier, dropped] = filter(c.candidates);
    EXPECT_EQ(frontier, c.frontier) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

TEST(PlanMetricsTexts, DebugText) {
  // Uses the operation-level estimate as the memory part where the other tests use peaks, so the
  // text also covers the nested live, temporary and peak usages.
  const PlanMetrics<MemoryEstimate> operation{};
  EXPECT_EQ(fmt::format("{}", operation),
            "PlanMetrics { cost: CostEstimate { cycles: 0, exchange_cycles: 0, exchange_footprint: "
            "ExchangeFootprint { phases: 0, maximum_transfer_chunks_per_tile: 0 } }, memory: "
            "MemoryEstimate { live: MemoryUsage { standard: 0, interleaved: 0 }, temporary: "
            "MemoryUsage { standard: 0, interleaved: 0 }, peak: MemoryUsage { standard: 0, "
            "interleaved: 0 }, maximum_standard_temporary_allocation: 0 } }");
}

}  // namespace
}  // namespace vyx::codegen
