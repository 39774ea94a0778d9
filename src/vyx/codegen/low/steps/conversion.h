#pragma once

// Conversion lowering: a planned Convert that is not deferred to its consumer becomes tile work
// here. A LocalKernel conversion runs one Cast or Rearrange kernel per result shard on the tile
// that already holds the input; every other strategy carries out the planner's mappings (one per
// piece in which a source shard meets a destination shard) with copies, staging buffers and one
// exchange phase. The steps (lower_conversion, lower_local_conversion,
// lower_intersection_conversion and intersecting_shard_set) are declared here and defined in
// conversion.cc with the rules below, which their tests use too. Their work carries the
// operation's provenance. `intersecting_shard_set` also serves deferred/ when it reads a region
// from where it lives.
//
// Diagnostics, target "vyx_codegen::low": the ERROR event "selected conversion geometry did not
// bind to low shards" when a mapping's planned storage is not the storage of the shard it names.

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/shard_overlap.h"
#include "vyx/codegen/low/shards/shard_table.h"
#include "vyx/codegen/low/work/work_recorder.h"

namespace vyx::codegen::low {

// A piece of a region and the shard chosen to supply it.
struct IntersectingShard {
  TensorRegion region;
  LowShardId shard;
  friend bool operator==(const IntersectingShard&, const IntersectingShard&) = default;
};

// Whether the mapping's copy lists can be carried out: it moves bytes (`copies` is not empty)
// and is either direct or staged at both ends. A plan staged at one end only would be
// misread: without packing copies the exchange would write the target at offsets meant for a
// staging buffer, and without unpacking copies the data would stay in staging.
[[nodiscard]] bool is_executable_mapping(const conversion::ConversionMapping& mapping);

// The staged rearrangement's targets are the planner's rule too (it plans no whole conversion
// lowering would refuse), so the one definition lives with the strategies.
using conversion::is_staged_rearrangement_target;

// Lowers a materialised conversion by its strategy: LocalKernel with `lower_local_conversion`,
// the others with `lower_intersection_conversion`. InvalidConversionPlan when the operation
// is not a conversion or `kind` carries no finalised mapping list, whatever the strategy.
[[nodiscard]] LowResult<void> lower_conversion(ShardTable& shards, WorkRecorder& work,
                                               const mid::MidOperation& operation,
                                               const mid::MidOperationKind& kind,
                                               std::span<TileWorkList> tiles);
// One kernel per result shard on its own tile, reading the input's shard on that tile whole:
// a Cast (reason PrecisionCast) when the precisions differ, F8E4M3 scale exponents included,
// else a Rearrange between the two layouts (reason LayoutRearrangement), derived per shard.
// Nothing moves between tiles and no staging is made. InvalidConversionPlan for other than
// one input, ResultArity for other than one result, UnknownValue for a value without shards
// or a result tile without an input shard, and the errors of the kernel and its append.
[[nodiscard]] LowResult<void> lower_local_conversion(const ShardTable& shards, WorkRecorder& work,
                                                     const mid::MidOperation& operation,
                                                     std::span<TileWorkList> tiles);
// Carries out the planned mappings of a DirectRetile, DirectLogical or
// StageLogicalThenTransform conversion between the input's and the result's shards. Every
// mapping is checked and bound to its shards before any emits work; then, as a tile sees it:
// zero fills of padded result shards (DirectLogical, a DirectRetile into a view, and a
// DirectRetile's result shards padded past its sources), the zero fill of each staged mapping's
// source staging, the packing copies, one exchange phase (planned geometries, identical sends
// merged), the copies between shards of one tile, the unpacking copies, and under
// StageLogicalThenTransform one Rearrange per result shard from its row-major staging copy.
// InvalidConversionPlan for other than one input, a `kind` without mappings, a mapping
// without exchange copies or staged at one end only, an index outside its shard list, shards
// whose extents differ from the planned storage (with an ERROR event) or a staged result that
// is not F16 row-major staging into a matrix order; ResultArity for other than one result;
// IdOverflow for a mapping staging more than 2^32 - 1 bytes or ids running out. Work
// appended before an error stays.
[[nodiscard]] LowResult<void> lower_intersection_conversion(ShardTable& shards, WorkRecorder& work,
                                                            const mid::MidOperation& operation,
                                                            const mid::MidOperationKind& kind,
                                                            conversion::ConversionStrategy strategy,
                                                            std::span<TileWorkList> tiles);
// For each distinct intersection of a shard of `sources` with `target`, in region order, the
// shard that supplies it: the first one on `local_tile`, else the first one.
[[nodiscard]] std::vector<IntersectingShard> intersecting_shard_set(
    const ShardTable& shards, std::span<const LowShardId> sources,
    std::span<const ShardExtent> target, uint16_t local_tile);
// The same for the list `sources` indexes.
[[nodiscard]] std::vector<IntersectingShard> intersecting_shard_set(
    const ShardOverlapIndex& sources, std::span<const ShardExtent> target, uint16_t local_tile);

}  // namespace vyx::codegen::low
