// The answers of the lowering steps that are not built yet. Whoever builds one replaces its
// row with the step's own tests.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/config.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/test_support.h"
#include "vyx/codegen/mid/ir_test_support.h"
#include "vyx/diag/diag.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen::low {
namespace {

using mid::MidOperationKind;

// Each case plans a graph of one operation from x to y, lowers it through the public entry point
// and checks both the returned error and the one error event. Going through lower_to_tiles also
// proves that the driver reaches the step.
TEST(PendingSteps, FailWithTheirFixedErrorAndItsEvent) {
  struct Case {
    std::string step;
    MidOperationKind kind;
    LowLoweringError error;
  };
  OperatorPlan gemm;
  gemm.dispatch = OperatorDispatch::BlockedGemm{};
  const LowLoweringError invalid_operator(LowLoweringError::InvalidOperatorPlan{});
  const Case cases[] = {
      {"lower_reduction", MidOperationKind::Reduce{}, invalid_operator},
      {"lower_blocked_gemm", MidOperationKind::Operator{gemm}, invalid_operator},
  };
  for (const Case& c : cases) {
    test_support::PlannedGraph planned;
    const MidValueId x = planned.input("x", test_support::row_sharded_f16(4, 2, 2));
    const MidValueId y = planned.value(test_support::row_sharded_f16(4, 2, 2));
    mid::MidOperation operation;
    operation.source = OperationId{0};
    operation.inputs = {x};
    operation.results = {y};
    operation.kind = c.kind;
    planned.graph.operations = {operation};
    planned.graph.outputs = {y};

    // The sink must be installed before lowering to catch its events. It is declared before the
    // ScopedSink that refers to it, so it is destroyed after it.
    diag::CapturingSink sink;
    const diag::ScopedSink installed(sink);
    const auto program = lower_to_tiles(planned.graph, PipelineConfig(2));
    // Fatal, because error() on the next line needs a result that failed.
    ASSERT_FALSE(program.has_value()) << c.step;
    EXPECT_EQ(program.error(), c.error) << c.step;

    std::vector<diag::Event> errors;
    for (const diag::Event& event : sink.events()) {
      // Checked on events of every level, before the filter keeps the errors.
      EXPECT_NE(event.message, "deferred low-level conversion") << c.step;
      if (event.level == diag::Level::Error)
        errors.push_back(event);
    }
    // Fatal as well, since the checks below index errors[0].
    ASSERT_EQ(errors.size(), 1u) << c.step;
    EXPECT_EQ(errors[0].message, "failed to lower mid operation to tile work") << c.step;
    // Fields are read by position: index 2 holds the operation kind and index 5 the error, so
    // reordering the event's fields breaks this test.
    ASSERT_EQ(errors[0].fields.size(), 6u) << c.step;
    EXPECT_EQ(errors[0].fields[2].value, debug_text(c.kind)) << c.step;
    EXPECT_EQ(errors[0].fields[5].value, debug_text(c.error)) << c.step;
  }
}

}  // namespace
}  // namespace vyx::codegen::low
