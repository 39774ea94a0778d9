#pragma once

// The chip and tensors held whole on one tile, shared by the chip cost model's tests.

#include <cstdint>
#include <utility>
#include <vector>

#include "vyx/codegen/layout.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::cost::test_support {

inline constexpr target::HardwareTarget kTarget = target::HardwareTarget::Vyx21;

// One tile holding the whole tensor.
inline Layout single_tile(StorageOrder order = StorageOrder::Linear,
                          MemoryClass memory_class = MemoryClass::Standard) {
  return Layout{std::move(order), TensorTiling::replicated(1), memory_class};
}

inline TensorType on_one_tile(std::vector<uint32_t> dims, Precision precision = Precision::F16,
                              StorageOrder order = StorageOrder::Linear) {
  return TensorType(std::move(dims), precision, single_tile(std::move(order)));
}

}  // namespace vyx::codegen::cost::test_support
