#pragma once

// Kernel runs: how a lowering step's compute step enters a tile's work list (the appends are
// methods of WorkRecorder, declared in work_recorder.h and defined with these services), how a
// batched matrix product is cut into one run per output matrix, and the parameters of the
// matrix-product and rearrangement kernels derived from views and layouts.

#include <cstdint>
#include <span>
#include <vector>

#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::low {

// The run cut into one run per matrix of its output view: one per coordinate of the output's
// leading axes (all but the last two), the last leading axis fastest, every view narrowed with
// `narrow_gemm_matrix_view`. The pieces share the run's metadata record. The axes are walked
// outermost first, each checked when the walk reaches it: InvalidOperatorPlan for a padded one
// (logical end below physical end) or a view that does not line up. An empty axis ends its
// walk without pieces.
[[nodiscard]] LowResult<std::vector<KernelRun>> split_gemm_matrices(const KernelRun& run);

// Narrows the view's leading axes to the matrix at `output_coordinates`, lined up at the end
// (the view's last leading axis takes the last coordinate): each becomes [c, c + 1), except an
// axis of size exactly 1, which is broadcast to every coordinate and kept. The last two axes,
// and views of rank 2 or less, stay as they are. InvalidOperatorPlan when the view has more
// leading axes than there are coordinates or a coordinate lies outside its axis.
[[nodiscard]] LowResult<void> narrow_gemm_matrix_view(ShardView& view,
                                                      std::span<const uint32_t> output_coordinates);

// The rows one matrix-product call computes into `output`: the product of the stored sizes
// (physical end - start) of every axis but the column axis, which is the second-to-last for the
// transposed native orders (TransposedLeft, TransposedOutput) and the last otherwise.
// InvalidOperatorPlan when the view has no such axis; IdOverflow when the product overflows
// 32 bits or is 0.
[[nodiscard]] LowResult<uint32_t> gemm_kernel_rows(const ShardView& output,
                                                   const StorageOrder& order);

// The matrix-product kernel of these parameters.
[[nodiscard]] kernel::TileKernelSpec gemm_kernel_spec(const GemmKernelFamily& family,
                                                      Precision multiply, GemmKernelMode mode,
                                                      const GemmBlockShape& block, uint32_t rows);

// The rearrangement kernel from `from`'s order to `to`'s, its sizes read from the output view
// when `from` is row-major (a row-major source packed into another order) and from the input
// view otherwise: the matrices are the product of the leading axes' stored sizes, the rows and
// columns the last two axes' logical and stored sizes. InvalidConversionPlan for a view of rank
// below 2; IdOverflow when the matrices overflow 32 bits.
[[nodiscard]] LowResult<kernel::TileKernelSpec> rearrange_kernel_spec(Layout from, Layout to,
                                                                      const ShardView& input,
                                                                      const ShardView& output);

}  // namespace vyx::codegen::low
