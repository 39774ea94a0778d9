#pragma once

// The repeat bodies one step of the beam search has planned, shared by its branches.
//
// Planning a repeat's body reads of its branch only where the branch's value table ends (the
// body's values are numbered from there) and, per body argument, the type, storage group and
// freedoms of the value the argument stands for: the body is a region of its own, which sees the
// branch through its arguments alone. Branches that agree on these, because they differ only in
// operations the repeat does not read, get the same body. So the nested search runs once for
// them all, and every branch takes the values and operations it added.

#include <cstddef>
#include <vector>

#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/lowering_state.h"
#include "vyx/codegen/mid_value_id.h"

namespace vyx::codegen::mid {

// What a body argument takes from the value it stands for.
struct RepeatBodyArgument {
  TensorType tensor_type;
  MidValueId storage_group;
  // Whether the body may still lay it out, and whether it holds a parameter.
  bool automatic = false;
  bool parameter = false;

  friend bool operator==(const RepeatBodyArgument&, const RepeatBodyArgument&) = default;
};

// All that planning a body reads of its branch.
struct RepeatBodyKey {
  // The size of the branch's value table: the first argument's id.
  std::size_t first_value = 0;
  std::vector<RepeatBodyArgument> arguments;

  friend bool operator==(const RepeatBodyKey&, const RepeatBodyKey&) = default;
};

// A body planned under `key`, and what planning it added to the branch's state.
struct PlannedRepeatBody {
  RepeatBodyKey key;
  std::vector<MidOperation> operations;
  // The body's graph values, arguments included, and their planned values.
  PlannedValues body_values;
  // The values from `key.first_value` on, the arguments first; those of them the body left free
  // to lay out, and those holding a parameter.
  std::vector<MidValue> values;
  std::vector<MidValueId> automatic;
  std::vector<MidValueId> parameters;
};

// One step's planned bodies, in the order they were planned; a beam holds few distinct keys, so
// a look-up walks them.
using PlannedRepeatBodies = std::vector<PlannedRepeatBody>;

}  // namespace vyx::codegen::mid
