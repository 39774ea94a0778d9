#pragma once

// Which layouts the consumers of a value want it in, so that branch expansion can plan the
// producer directly in one of them, and which consumers can take an input in whatever layout its
// producer chose. Both are pure.

#include <cstddef>
#include <span>
#include <vector>

#include "vyx/codegen/config.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"

namespace vyx::codegen::mid::consumers {

// The attention layouts that later fused attentions of `source` want for `result`, the value
// produced by the operation at `operation_index`, in order of first occurrence without repeats:
// a query, key or block-major key-value layout per role the value is read in. `output` is the
// value's shape [heads, rows, ...]. Empty when attention may not run in F16, the shape has no
// usable head count or rows, or the tiles leave no partition per head. Only operations after
// the producer in `source` itself are searched, not repeat bodies.
[[nodiscard]] std::vector<Layout> direct_consumer_layouts(std::span<const Operation> source,
                                                          std::size_t operation_index,
                                                          ValueId result, const TensorShape& output,
                                                          const PipelineConfig& config);

// Whether the operation takes its input at `input_index` in the layout its producer chose:
// GELU input 0 and addition inputs 0 and 1 when the search domain lists a precision for their
// class, head splitting input 0 always; matrix products, attention and repeats never.
[[nodiscard]] bool operator_accepts_input_layout(const OperationKind& operation,
                                                 std::size_t input_index,
                                                 const PipelineConfig& config);

}  // namespace vyx::codegen::mid::consumers
