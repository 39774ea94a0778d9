#pragma once

// Conversion lowering: a planned Convert that is not deferred to its consumer becomes tile work
// here. A LocalKernel conversion runs one Cast or Rearrange kernel per result shard on the tile
// that already holds the input; every other strategy carries out the planner's mappings (one per
// piece in which a source shard meets a destination shard) with copies, staging buffers and one
// exchange phase. The steps are methods of LoweringState (state.h: lower_conversion,
// lower_local_conversion, lower_intersection_conversion and intersecting_shard_set), defined
// in conversion.cc with the rules below, which their tests use too.
//
// Diagnostics, target "vyx_codegen::low": the ERROR event "selected conversion geometry did not
// bind to low shards" when a mapping's planned storage is not the storage of the shard it names.

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/layout.h"

namespace vyx::codegen::low {

// Whether the mapping's copy lists can be carried out: it moves bytes (`copies` is not empty)
// and is either direct or staged at both ends. A plan staged at one end only would be
// misread: without packing copies the exchange would write the target at offsets meant for a
// staging buffer, and without unpacking copies the data would stay in staging.
[[nodiscard]] bool is_executable_mapping(const conversion::ConversionMapping& mapping);

// The staged rearrangement's targets are the planner's rule too (it plans no whole conversion
// lowering would refuse), so the one definition lives with the strategies.
using conversion::is_staged_rearrangement_target;

}  // namespace vyx::codegen::low
