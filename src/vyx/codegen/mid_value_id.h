#pragma once

// The id of a planned value, shared by the planned graph and the stage schedules that name its
// values.

#include "vyx/support/id.h"

namespace vyx::codegen::mid {

// The position of a planned value in its graph's value list.
using MidValueId = Id<"MidValueId">;

}  // namespace vyx::codegen::mid
