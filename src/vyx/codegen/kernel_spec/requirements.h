#pragma once

// What the tile kernels ask of the runs that call them: whether a kernel family with given
// operand formats has a device implementation, and which output sizes its kernel can split.
// Planning asks these before it offers a plan, lowering before it sizes a buffer a kernel
// writes, and run validation and kernel build planning enforce them: each rule is written once,
// here, so that what planning accepts is what the later stages build.
//
// Only the kernel spec and operand formats are needed, never a lowered program, so every stage
// from planning on can include this header.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/layout.h"
#include "vyx/support/result.h"

namespace vyx::codegen::kernel {

// The fixed symbols of the fill-zero and reduction kernels.
inline constexpr std::string_view kFillZeroSymbol = "vyx_stack_fill_zero_u64";
inline constexpr std::string_view kReductionSumSymbol = "vyx_stack_reduce_sum_f16";
// Fill-zero writes 8-byte words.
inline constexpr uint32_t kFillZeroWordBytes = 8;

// Whether `spec` with these operand formats has a device implementation. Implemented: fill-zero,
// F16 and F32 products (interleaved weights in F16 only), GELU of one F16 input in the output's
// layout, reductions to F16, the attention stages and the F16 rearrangements of
// rearrangement_availability. Required (no device kernel): F8 products, additions, casts, GELU in
// any other format, and every other rearrangement.
[[nodiscard]] KernelAvailability kernel_availability(const TileKernelSpec& spec,
                                                     std::span<const TensorFormat> inputs,
                                                     const TensorFormat& output);

// Whether a rearrangement from `from` to `to` storage with output elements of `precision` has a
// device kernel: an F16 unpacking of a matrix-unit order (UnpackSource) into Linear storage, or
// an F16 packing of Linear storage into a matrix-unit side (RearrangeTarget).
[[nodiscard]] KernelAvailability rearrangement_availability(const StorageOrder& from,
                                                            const StorageOrder& to,
                                                            const Precision& precision);

// Unavailable naming `spec` when kernel_availability says Required.
[[nodiscard]] Result<void, KernelAbiError> require_device_kernel(
    const TileKernelSpec& spec, std::span<const TensorFormat> inputs, const TensorFormat& output);

// The size rule of the kernel that runs `spec` on an output view of `elements` elements, padding
// included, in `output`'s precision: the GELU kernel works on pairs of elements, the reduction
// kernel on blocks of 8 elements and two partial results or more, and fill-zero on whole 8-byte
// words. Other families have no rule, and neither has a spec without a device implementation:
// there is no kernel to split anything. UnsupportedElementCount names the kernel's symbol (for
// fill-zero the count is in bytes); ElementCountOverflow when the bytes pass 32 bits.
[[nodiscard]] Result<void, KernelAbiError> check_output_elements(
    const TileKernelSpec& spec, std::span<const TensorFormat> inputs, const TensorFormat& output,
    uint32_t elements);

// The rule of the local copy kernels for `elements` elements of `precision` that one copy moves,
// or passes over before it starts (an offset): the narrowest kernel moves 2-byte words, so only
// an odd count of 1-byte (F8E4M3) elements has none. UnsupportedElementCount names that kernel.
// Planning asks it of the rows and shards of every F8E4M3 value it copies within a tile.
[[nodiscard]] Result<void, KernelAbiError> check_copied_elements(const Precision& precision,
                                                                 uint32_t elements);

// The smallest byte count of at least `bytes` that a zero fill can cover: whole 8-byte words.
// None past 32 bits.
[[nodiscard]] std::optional<uint32_t> fill_zero_covered_bytes(uint32_t bytes);

}  // namespace vyx::codegen::kernel
