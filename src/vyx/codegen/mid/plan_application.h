#pragma once

// Writes a planning decision into one beam branch as planned operations: brings a value to the
// format a consumer needs with explicit casts and layout conversions, applies a chosen operator
// candidate (operand conversions, the result value, allocation constraints, aliasing, the
// partial-sum reduction of a parallel matrix product, full pricing), or applies a head-split
// layout as a deferred view.
//
// Each call changes only the branch it is handed. The beam search runs them on pool workers,
// each on its own copy of a branch; the cost model is the only shared object, so nothing here
// keeps state between calls.

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vyx/codegen/cost/cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/candidate.h"
#include "vyx/codegen/mid/lowering_state.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/cow_vector.h"

namespace vyx::codegen::mid {

// The id of a value holding `value` in the `target` format: `value` itself, or the last value
// this appended. An automatic input adopts the target layout instead of being converted. Else a
// precision cast (in the source layout) comes first, then one layout conversion when the layouts
// differ; a DispatchSlices conversion shares its source's storage. Every appended operation is
// sourced to `consumer`. Cannot fail.
MidValueId ensure_format(MidValueId value, const TensorFormat& target,
                         OperandMaterialization materialization, OperationId consumer,
                         const cost::CostModel& cost_model, LoweringState& state,
                         CowVector<MidOperation>& operations);

// Appends the conversion of `value` into `layout`, keeping its precision, and returns its result,
// sourced to `consumer`. A conversion streamed slice by slice to its consumer owns no storage: it
// lives in its source's allocation and storage group. Into the value's own layout, it is a copy.
MidValueId append_layout_conversion(MidValueId value, const Layout& layout,
                                    OperandMaterialization materialization, OperationId consumer,
                                    const cost::CostModel& cost_model, LoweringState& state,
                                    CowVector<MidOperation>& operations);

// The refusal of the kernels a planned conversion runs on its tiles: the cast of a precision
// change (LocalKernel), asked of the kernel rules with the conversion's two formats; for one that
// moves data between shards, the copy kernels of the pieces it copies within a tile
// (`missing_shard_copy_kernel` for a copy into the value's own layout, `missing_view_copy_kernel`
// of both sides for a head split, else `missing_layout_copy_kernel`). None when every kernel
// exists.
[[nodiscard]] std::optional<kernel::KernelAbiError> missing_conversion_kernel(
    const MidOperation& operation, const LoweringState& state);

// The refusal of the copy kernels for a value of `type` that a conversion copies within a tile
// row by row, from or into another layout or as a head split. Its copies start, end and step at
// the bounds of the rows along the last axis (where each shard's elements start and end, and
// where its padding ends), so each bound must be a count of elements the copy kernels take
// (`kernel::check_copied_elements`); only F8E4M3 rows can fail, and their check walks the shards.
// None when every bound is taken.
[[nodiscard]] std::optional<kernel::KernelAbiError> missing_row_copy_kernel(const TensorType& type);

// The refusal of the copy kernels for the head split of `source` into `view`
// (`missing_row_copy_kernel` of both sides). The split copies logical elements, so each run also
// holds at most the elements of a row that each order keeps side by side
// (`conversion::adjacent_row_elements`): an F8E4M3 value in an order that keeps single elements
// (a block-major matrix, the attention's key-value layout) is copied byte by byte, which no copy
// kernel does, unless the split copies whole stored blocks. For such a value the conversion is
// planned and every run of its copies asked of the copy kernels' rule.
[[nodiscard]] std::optional<kernel::KernelAbiError> missing_view_copy_kernel(
    const TensorType& source, const TensorType& view, const DeferredTransform& transform);

// The refusal of the copy kernels for a conversion of `source` into `destination`'s layout by
// `strategy` (`missing_row_copy_kernel` of both sides). As for a head split, an F8E4M3 value in an
// order that keeps a row's elements apart is copied byte by byte unless whole stored blocks move,
// so for such a value the conversion is planned and every run of its copies asked.
[[nodiscard]] std::optional<kernel::KernelAbiError> missing_layout_copy_kernel(
    const TensorType& source, const TensorType& destination, ConversionStrategy strategy);

// As `missing_row_copy_kernel` for a value of `type` copied into storage of its own layout, shard
// by shard as one run: each shard's elements, padding included, must be a count the copy kernels
// take.
[[nodiscard]] std::optional<kernel::KernelAbiError> missing_shard_copy_kernel(
    const TensorType& type);

// The refusal of the cast kernel that ensure_format would plan to bring a value in `present` to
// `precision`; none when the precisions agree or the cast has a device kernel.
[[nodiscard]] std::optional<kernel::KernelAbiError> missing_cast_kernel(
    const TensorFormat& present, const Precision& precision);

// Whether tile-level lowering can carry out `operation` if it is a conversion stored whole
// (Complete): its strategy must be able to write the result's order, which a staged conversion
// into a matrix-unit order other than a staged rearrangement target cannot. Every other
// operation passes.
[[nodiscard]] bool conversion_materializes(const MidOperation& operation,
                                           const LoweringState& state);

// Whether tile-level lowering can carry out the operand conversions that applying a candidate
// appended: `operations` from `first` on, its operator step after them (then perhaps a
// reduction). Lowering streams a DispatchSlices conversion to the operator only when it stands
// right before it and the operator is not attention (which reads streamed views only); that one
// must be streamable, and every other one is stored whole and must materialize.
[[nodiscard]] bool operand_conversions_carried_out(const CowVector<MidOperation>& operations,
                                                   std::size_t first, const LoweringState& state);

// Appends a candidate of `operation` to a branch: operand conversions, then the Operator step
// (writing a partial tensor followed by a Reduce step for a parallel matrix product), priced
// through `cost_model`. Flag i of `single_use_inputs` says whether operand i has exactly one use
// in the region (a missing flag counts as false). Afterwards `values` sends the operation's first
// result to the new output value. A candidate that generation should never have offered (an
// unmapped input, a parallel product without a partial tensor or parallel grid) is a broken
// invariant.
void apply_selected_plan(const Operation& operation, TensorShape output_shape,
                         const OperatorCandidate& candidate,
                         std::span<const bool> single_use_inputs, const cost::CostModel& cost_model,
                         PlannedValues& values, LoweringState& state,
                         CowVector<MidOperation>& operations);

// Whether tile lowering can store a head split of `source` whole as `view`, as it does unless
// the view's one consumer reads it slice by slice, so planning offers no other view: the
// conversion can be carried out
// (`conversion::can_materialize_layout_conversion`) and every shard of the view can be stored in
// its order at its precision.
[[nodiscard]] bool storable_view(const TensorType& source, const TensorType& view);

// Applies a head split as one deferred-view conversion of `source` into `output_layout`. False,
// with the branch unchanged, when the operation is not a SplitHeads or a layout does not resolve.
// Generation offers only storable layouts (`storable_view`).
// An automatic source is fixed in its current layout, so the view stays valid for later
// consumers.
[[nodiscard]] bool apply_selected_view(const Operation& operation, TensorShape output_shape,
                                       const Layout& output_layout, MidValueId source,
                                       const cost::CostModel& cost_model, BeamBranch& branch);

}  // namespace vyx::codegen::mid
