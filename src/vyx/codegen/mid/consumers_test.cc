/*
 * Tests the two consumer queries on small hand-built operation lists. The first table runs the
 * layout search for one fixed value and compares the whole returned list, so order and repeats
 * matter as well as membership. The second table asks, for one operation kind and input position
 * at a time, whether the producer's layout is accepted. Both tables carry their own configuration
 * in each row, so rows can be added or moved independently.
 */
#include "vyx/codegen/mid/consumers.h"

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/print_test_support.h"

namespace vyx::codegen {
namespace mid::consumers {
namespace {

// The value whose consumers are searched for. It differs from the other ids used here, so a match
// can only come from an input that names it on purpose.
constexpr ValueId kValue{5};

// Operations built here share operation id 0 and result id 100. That works because the code under
// test goes by position in the list, kind and inputs, and does not read either id.
Operation operation(OperationKind kind, std::vector<ValueId> inputs) {
  return Operation{OperationId{0}, std::move(inputs), {ValueId{100}}, std::move(kind)};
}

Operation attention(std::vector<ValueId> inputs) {
  return operation(OperationKind::FlashAttention{}, std::move(inputs));
}

// Stands in the producer's position. Its declared result is not kValue, which does not matter
// because the search is given the value's id separately.
Operation producer() {
  return operation(OperationKind::Gelu{}, {ValueId{1}});
}

// Empties the precision list of one operator class. The others keep theirs, which the row for
// addition without GELU precisions relies on.
PipelineConfig config_without(OperatorClass operator_class, uint16_t tiles = 16) {
  return PipelineConfig(tiles).with_search_domain(
      PlannerSearchDomain().with_operator_precisions(operator_class, {}));
}

TEST(DirectConsumerLayouts, ListsTheLayoutsLaterAttentionsWantInFirstOccurrenceOrder) {
  struct Case {
    std::string name;
    std::vector<Operation> source;
    std::size_t operation_index = 0;
    TensorShape output;
    PipelineConfig config;
    std::vector<Layout> expected;
  };
  // These three fit shape [2, 100, 64] on 16 tiles: 16 / 2 = 8 tiles per head, so 8 query
  // partitions, and ceil(100 / 64) = 2 key partitions.
  const Layout query = Layout::attention_query(2, 8);
  const Layout key = Layout::attention_key(2, 2);
  const Layout key_value = Layout::attention_block_major_key_value(2, 2);
  // Fills the inputs that must not match.
  const ValueId other{6};
  // Several rows sit on a boundary. 64 and 65 rows fall on either side of a key block, giving 1
  // and 2 partitions. 5,000,000 rows make 78,125 key blocks, which must saturate at 65535 instead
  // of wrapping. 65536 heads would become 0 if cut to 16 bits, so that row guards the division.
  // One tile for two heads leaves 0 per head and so an empty list.
  const std::vector<Case> cases = {
      {"query, key and value",
       {producer(), attention({kValue, kValue, kValue})},
       0,
       TensorShape{2, 100, 64},
       PipelineConfig(16),
       {query, key, key_value}},
      {"roles in input order, repeats dropped",
       {producer(), attention({other, kValue, kValue}), attention({kValue, other, other}),
        attention({kValue, kValue, other})},
       0,
       TensorShape{2, 100, 64},
       PipelineConfig(16),
       {key, key_value, query}},
      {"query of two attentions gives one layout",
       {producer(), attention({kValue, other, other}), attention({kValue, other, other})},
       0,
       TensorShape{2, 100, 64},
       PipelineConfig(16),
       {query}},
      {"only operations after the producer",
       {attention({kValue, other, other}), producer(), attention({other, kValue, other})},
       1,
       TensorShape{2, 100, 64},
       PipelineConfig(16),
       {key}},
      {"other consumers and other values are passed over",
       {producer(), operation(OperationKind::Add{}, {kValue, kValue}),
        attention({other, other, other})},
       0,
       TensorShape{2, 100, 64},
       PipelineConfig(16),
       {}},
      {"64 rows give one key partition",
       {producer(), attention({other, kValue, other})},
       0,
       TensorShape{2, 64, 64},
       PipelineConfig(16),
       {Layout::attention_key(2, 1)}},
      {"65 rows give two key partitions",
       {producer(), attention({other, other, kValue})},
       0,
       TensorShape{2, 65, 64},
       PipelineConfig(16),
       {Layout::attention_block_major_key_value(2, 2)}},
      {"query partitions are bounded by the rows",
       {producer(), attention({kValue, other, other})},
       0,
       TensorShape{2, 3, 64},
       PipelineConfig(16),
       {Layout::attention_query(2, 3)}},
      {"rows beyond 16 bits saturate",
       {producer(), attention({kValue, kValue, other})},
       0,
       TensorShape{1, 5'000'000, 64},
       PipelineConfig(65535),
       {Layout::attention_query(1, 65535), Layout::attention_key(1, 65535)}},
      {"fewer tiles than heads",
       {producer(), attention({kValue, kValue, kValue})},
       0,
       TensorShape{2, 100, 64},
       PipelineConfig(1),
       {}},
      {"rank 1",
       {producer(), attention({kValue, kValue, kValue})},
       0,
       TensorShape{2},
       PipelineConfig(16),
       {}},
      {"no heads",
       {producer(), attention({kValue, kValue, kValue})},
       0,
       TensorShape{0, 100, 64},
       PipelineConfig(16),
       {}},
      {"head count beyond 16 bits",
       {producer(), attention({kValue, kValue, kValue})},
       0,
       TensorShape{65536, 100, 64},
       PipelineConfig(16),
       {}},
      {"attention without F16",
       {producer(), attention({kValue, kValue, kValue})},
       0,
       TensorShape{2, 100, 64},
       PipelineConfig(16).with_search_domain(PlannerSearchDomain().with_operator_precisions(
           OperatorClass::Attention, {Precision::F32})),
       {}},
      {"producer index past the list",
       {producer(), attention({kValue, kValue, kValue})},
       7,
       TensorShape{2, 100, 64},
       PipelineConfig(16),
       {}},
  };
  for (const Case& c : cases) {
    // Compares complete vectors, so a missing, extra, repeated or reordered layout fails. The row
    // name is printed because the loop gives failures the same source line.
    EXPECT_EQ(direct_consumer_layouts(c.source, c.operation_index, kValue, c.output, c.config),
              c.expected)
        << c.name;
  }
}

// For GELU and addition, acceptance needs both a valid input position and a precision for that
// operator's own class. Head splitting needs only the position, and the last three kinds are
// refused even with the default domain.
TEST(OperatorAcceptsInputLayout, PointwiseWithPrecisionsAndHeadSplittingAdopt) {
  struct Case {
    std::string name;
    OperationKind kind;
    std::size_t input;
    PipelineConfig config;
    bool expected;
  };
  // Keeps the default search domain, so a refusal in a row that uses it comes from the kind or the
  // input position and not from missing precisions.
  const PipelineConfig all(16);
  // Addition is tried at inputs 0, 1 and 2 to fix the upper limit of its range. The head splitting
  // row empties four operator classes at once, so a precision check added to that branch by
  // mistake would show up.
  const std::vector<Case> cases = {
      {"gelu input 0", OperationKind::Gelu{}, 0, all, true},
      {"gelu input 1", OperationKind::Gelu{}, 1, all, false},
      {"gelu without precisions", OperationKind::Gelu{}, 0, config_without(OperatorClass::Gelu),
       false},
      {"add input 0", OperationKind::Add{}, 0, all, true},
      {"add input 1", OperationKind::Add{}, 1, all, true},
      {"add input 2", OperationKind::Add{}, 2, all, false},
      {"add without precisions", OperationKind::Add{}, 1, config_without(OperatorClass::Add),
       false},
      {"add with only gelu precisions removed", OperationKind::Add{}, 0,
       config_without(OperatorClass::Gelu), true},
      {"split heads input 0 without any precisions", OperationKind::SplitHeads{}, 0,
       PipelineConfig(16).with_search_domain(
           PlannerSearchDomain()
               .with_operator_precisions(OperatorClass::Gemm, {})
               .with_operator_precisions(OperatorClass::Gelu, {})
               .with_operator_precisions(OperatorClass::Add, {})
               .with_operator_precisions(OperatorClass::Attention, {})),
       true},
      {"split heads input 1", OperationKind::SplitHeads{}, 1, all, false},
      {"gemm", OperationKind::Gemm{}, 0, all, false},
      {"attention", OperationKind::FlashAttention{}, 0, all, false},
      {"repeat", OperationKind::Repeat{}, 0, all, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(operator_accepts_input_layout(c.kind, c.input, c.config), c.expected) << c.name;
}

}  // namespace
}  // namespace mid::consumers
}  // namespace vyx::codegen
