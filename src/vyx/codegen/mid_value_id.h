#pragma once

// The id of a planned value, shared by the planned graph, the stage schedules that name its
// values and the shards that store them; it sits on the code generator's lowest floor because
// shards and their storage do.

#include "vyx/support/id.h"

namespace vyx::codegen::mid {

// The position of a planned value in its graph's value list.
using MidValueId = Id<"MidValueId">;

}  // namespace vyx::codegen::mid
