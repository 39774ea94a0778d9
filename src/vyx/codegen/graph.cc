#include "vyx/codegen/graph.h"

#include "vyx/support/assert.h"

namespace vyx::codegen {

uint64_t TensorShape::elements() const {
  uint64_t product = 1;
  for (const uint32_t dim : dims_) {
    VYX_ASSERT(!__builtin_mul_overflow(product, uint64_t{dim}, &product),
               "tensor element count overflows 64 bits");
  }
  return product;
}

}  // namespace vyx::codegen
