#include "checks/check_table.h"

#include <string_view>

#include <gtest/gtest.h>

namespace vyx::checks {
namespace {

TEST(CheckTable, IsSortedByNameAndFreeOfDuplicates) {
  const auto table = check_table();
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].name, table[i].name) << "rows " << i - 1 << " and " << i;
  }
}

TEST(CheckTable, EveryCheckIsANamedRandomizedTestWithASource) {
  for (const CheckDescriptor& check : check_table()) {
    EXPECT_NE(check.name.find("::tests::randomized_"), std::string_view::npos) << check.name;
    EXPECT_NE(check.function, nullptr) << check.name;
    ASSERT_NE(check.source, nullptr) << check.name;
    EXPECT_GT(check.source->line, 0) << check.name;
    EXPECT_TRUE(std::string_view(check.source->file).starts_with("src/vyx/")) << check.name;
  }
}

TEST(CheckTable, SuitesJoinTheModulePathWithDots) {
  struct Case {
    std::string_view full_name;
    std::string_view suite;
    std::string_view name;
  };
  const Case cases[] = {
      {"graph::tests::randomized_a", "graph.tests", "randomized_a"},
      {"mid::stage::tests::randomized_b", "mid.stage.tests", "randomized_b"},
      {"cost::kernel::tests::randomized_c", "cost.kernel.tests", "randomized_c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_suite(c.full_name), c.suite);
    EXPECT_EQ(check_case(c.full_name), c.name);
  }
}

TEST(Require, ReturnsTheValueOrFailsWithTheErrorText) {
  EXPECT_EQ(require(std::expected<int, std::string>(7), "seven"), 7);
  try {
    (void)require(std::expected<int, std::string>(std::unexpected("broken")), "building");
    FAIL() << "require accepted an error";
  } catch (const InvariantViolation& failure) {
    EXPECT_EQ(std::string_view(failure.what()), "building failed: \"broken\"");
  }
}

}  // namespace
}  // namespace vyx::checks
