#pragma once

// Builders of planned-graph operations for unit tests that write small graphs by hand.

#include <cstdint>
#include <utility>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/ir/stage.h"

namespace vyx::codegen::mid::test_support {

// An operation that runs `stages` (inputs and results left empty).
inline MidOperation schedule_operation(std::vector<stage::Stage> stages) {
  MidOperation operation;
  operation.kind = MidOperationKind::Schedule{std::move(stages)};
  return operation;
}

// A counted loop over `body`, without loop-carried, invariant or iterated inputs.
inline MidOperation repeat_operation(std::vector<MidOperation> body, uint32_t count = 2) {
  MidRepeat repeat;
  repeat.count = count;
  repeat.body.operations = std::move(body);
  MidOperation operation;
  operation.kind = MidOperationKind::Repeat{std::move(repeat)};
  return operation;
}

}  // namespace vyx::codegen::mid::test_support
