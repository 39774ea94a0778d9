#include "vyx/execute/values.h"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/support/assert.h"

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

// x carried three times through `x · w`, with the body's values named as the test reads them.
struct RepeatedProduct {
  ValueId argument;
  ValueId invariant;
  ValueId yield;
  ValueId result;

  RepeatedProduct(ComputeGraph& graph, ValueId x, ValueId w) {
    const auto body = [&](RegionBuilder& builder,
                          const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
      argument = arguments.carried.at(0);
      invariant = arguments.invariants.at(0);
      yield = *builder.gemm(argument, invariant);
      return std::vector<ValueId>{yield};
    };
    const auto results = graph.repeat(3, {x}, {w}, {}, body);
    VYX_ASSERT(results.has_value(), "the repeated product builds");
    result = results->at(0);
  }
};

TEST(ValueNames, AHeadSplitNamesItsInputsElements) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {1, 4, 8});
  const ValueId heads = *graph.split_heads(x, 2);
  const mid::MidGraph plan;
  const ValueCatalog values(graph, plan);
  // Head 1, row 2, column 3 of the head is column 4 + 3 of row 2 of x.
  const uint32_t point[] = {1, 2, 3};
  EXPECT_EQ(values.name(heads.index(), 0, point), (ElementName{ValueAt{x.index(), 0}, 2 * 8 + 7}));
  EXPECT_EQ(values.head_split(heads.index()), (std::pair<uint32_t, uint32_t>{2, 4}));
  const uint32_t outside[] = {2, 0, 0};
  EXPECT_EQ(values.name(heads.index(), 0, outside), std::nullopt);
}

TEST(ValueNames, ARepeatArgumentNamesWhatEntersEachIteration) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {4, 8});
  const ValueId w = *graph.parameter("w", {8, 8});
  const RepeatedProduct repeat(graph, x, w);
  const auto [argument, invariant, yield, result] = repeat;
  const mid::MidGraph plan;
  const ValueCatalog values(graph, plan);
  const uint32_t point[] = {1, 2};
  const uint32_t element = 1 * 8 + 2;
  EXPECT_EQ(values.name(argument.index(), 0, point), (ElementName{ValueAt{x.index(), 0}, element}));
  EXPECT_EQ(values.name(argument.index(), 2, point),
            (ElementName{ValueAt{yield.index(), 1}, element}));
  EXPECT_EQ(values.name(invariant.index(), 2, point),
            (ElementName{ValueAt{w.index(), 0}, element}));
  EXPECT_EQ(values.name(result.index(), 0, point),
            (ElementName{ValueAt{yield.index(), 2}, element}));
  EXPECT_EQ(values.inner_extent(yield.index()), 8u);
}

// Each of the three walks follows a value passed through a long loop unchanged back to what
// entered it: one hop per iteration, and one more to the start.
TEST(ValueNames, AValuePassedThroughALongLoopNamesWhatEnteredIt) {
  for (const uint32_t count : {16u, 40u, 1000u}) {
    SCOPED_TRACE(fmt::format("a loop of {}", count));
    ComputeGraph graph;
    const ValueId x = *graph.host_input("x", {1, 4, 8});
    const auto results = graph.repeat(
        count, {x}, {}, {},
        [](RegionBuilder&, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          return std::vector<ValueId>{arguments.carried.at(0)};
        });
    ASSERT_TRUE(results.has_value());
    const ValueId result = results->at(0);
    const ValueId heads = *graph.split_heads(result, 2);
    const mid::MidGraph plan;
    const ValueCatalog values(graph, plan);
    const uint32_t point[] = {0, 2, 3};
    EXPECT_EQ(values.name(result.index(), 0, point), (ElementName{ValueAt{x.index(), 0}, 19}));
    ASSERT_TRUE(values.naming(result.index(), 0));
    EXPECT_EQ(values.naming(result.index(), 0)->value, (ValueAt{x.index(), 0}));
    // Through the head split too: head 1, row 2, column 3 is column 4 + 3 of row 2 of x.
    const uint32_t head_point[] = {1, 2, 3};
    EXPECT_EQ(values.name(heads.index(), 0, head_point),
              (ElementName{ValueAt{x.index(), 0}, 2 * 8 + 7}));
    const auto numbering = values.numbering(heads.index(), 0);
    ASSERT_TRUE(numbering);
    EXPECT_EQ(numbering->canonical(), (ValueAt{x.index(), 0}));
    EXPECT_EQ(numbering->own(2 * 8 + 7), 1 * 16 + 2 * 4 + 3);
  }
}

TEST(ValueNames, ANamingNamesAsNameDoesUnlessAHeadSplitRemapsCoordinates) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {4, 8});
  const ValueId w = *graph.parameter("w", {8, 8});
  const ValueId q = *graph.host_input("q", {1, 4, 8});
  const ValueId heads = *graph.split_heads(q, 2);
  const RepeatedProduct repeat(graph, x, w);
  const auto [argument, invariant, yield, result] = repeat;
  const mid::MidGraph plan;
  const ValueCatalog values(graph, plan);
  // A plain value, repeat arguments and results: every point named through the naming is
  // named as `name` names it, in and out of the shape.
  for (const ValueId value : {x, argument, invariant, result, yield}) {
    for (const uint16_t iteration : {0, 2}) {
      SCOPED_TRACE(fmt::format("value {} iteration {}", value.index(), iteration));
      const auto naming = values.naming(value.index(), iteration);
      ASSERT_TRUE(naming);
      ASSERT_NE(naming->shape, nullptr);
      for (const auto& point : {std::vector<uint32_t>{1, 2}, std::vector<uint32_t>{3, 7},
                                std::vector<uint32_t>{4, 0}}) {
        const auto index = row_major_index(naming->shape->dims(), point);
        const auto named = index ? std::optional(ElementName{naming->value, *index})
                                 : std::optional<ElementName>();
        EXPECT_EQ(named, values.name(value.index(), iteration, point));
      }
    }
  }
  EXPECT_EQ(values.naming(argument.index(), 2)->value, (ValueAt{yield.index(), 1}));
  // A head split's coordinates are remapped: no naming.
  EXPECT_EQ(values.naming(heads.index(), 0), std::nullopt);
  // An unknown value has no shape, so no name.
  EXPECT_EQ(values.naming(999, 0)->shape, nullptr);
}

}  // namespace
}  // namespace vyx::execute
