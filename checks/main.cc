// The self-check executable: hands the check table to the GoogleTest runner, which owns the
// command line, the output and the exit status.

#include <gtest/gtest.h>

#include "checks/check_table.h"

namespace {

class TableCheck : public testing::Test {
 public:
  explicit TableCheck(void (*function)()) : function_(function) {}
  void TestBody() override { function_(); }

 private:
  void (*function_)();
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (const vyx::checks::CheckDescriptor& check : vyx::checks::check_table()) {
    const std::string suite = vyx::checks::check_suite(check.name);
    const std::string name(vyx::checks::check_case(check.name));
    testing::RegisterTest(
        suite.c_str(), name.c_str(), nullptr, nullptr, check.source->file, check.source->line,
        [function = check.function]() -> testing::Test* { return new TableCheck(function); });
  }
  return RUN_ALL_TESTS();
}
