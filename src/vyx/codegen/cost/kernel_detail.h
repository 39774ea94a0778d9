#pragma once

// Small shape and exchange helpers shared by the cycle model's source files.

#include <cstdint>
#include <optional>

#include "vyx/codegen/graph.h"
#include "vyx/support/checked.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost::kernel_detail {

// The bytes of one exchange transfer chunk.
[[nodiscard]] inline uint64_t transfer_chunk_bytes(target::HardwareTarget target) {
  return saturating_mul(target.exchange().maximum_transfer_words, 4);
}

// The last dimension; none for a rank-0 shape.
[[nodiscard]] inline std::optional<uint32_t> last_dimension(const TensorShape& shape) {
  if (shape.rank() == 0)
    return std::nullopt;
  return shape[shape.rank() - 1];
}

// The second-to-last dimension, the only one of a rank-1 shape, 1 for a rank-0 shape.
[[nodiscard]] inline uint64_t row_dimension(const TensorShape& shape) {
  if (shape.rank() == 0)
    return 1;
  return shape[shape.rank() >= 2 ? shape.rank() - 2 : 0];
}

}  // namespace vyx::codegen::cost::kernel_detail
