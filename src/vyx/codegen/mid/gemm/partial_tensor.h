#pragma once

// The partial sums of a parallel-reduction matrix product: the tensor its compute step writes
// before the reduction sums it into the product. It is the output with one leading axis of one
// slice per inner partition, laid out over the whole (rows × columns × inner) grid.
//
// Pure and reentrant: the beam search calls it from pool workers while it checks candidates.

#include <optional>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/operator.h"

namespace vyx::codegen::mid::gemm {

// The partial-sum type of `plan` with the physical left operand `left` and the product
// `output`; none for an output-stationary plan, an axis that does not resolve or has no tiling,
// a 16-bit tile product that overflows, or a layout that does not resolve on the partial shape.
[[nodiscard]] std::optional<TensorType> parallel_partial_tensor(const BlockedGemmPlan& plan,
                                                                const TensorType& left,
                                                                const TensorType& output);

}  // namespace vyx::codegen::mid::gemm
