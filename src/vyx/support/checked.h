#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "vyx/support/assert.h"

namespace vyx {

// 32-bit offsets, sizes, strides and addresses: every step reports overflow as nullopt, which
// each module maps to its own Overflow error.
[[nodiscard]] constexpr std::optional<uint32_t> checked_add(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

[[nodiscard]] constexpr std::optional<uint32_t> checked_sub(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

[[nodiscard]] constexpr std::optional<uint32_t> checked_mul(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

// Rounds value up to a multiple of alignment: the one rounding rule behind every module's
// alignment. None when the result passes 32 bits, and for an alignment of 0, which has no
// multiples; modules that accept only powers of two, or count 0 as 1, test that first and map
// none to their own error.
[[nodiscard]] constexpr std::optional<uint32_t> checked_align_up(uint32_t value,
                                                                 uint32_t alignment) {
  if (alignment == 0)
    return std::nullopt;
  // Alignments are almost always powers of two, whose remainder needs no division.
  const uint32_t remainder =
      std::has_single_bit(alignment) ? value & (alignment - 1) : value % alignment;
  if (remainder == 0)
    return value;
  return checked_add(value, alignment - remainder);
}

// 16-bit tile counts, partitions and replicas.
[[nodiscard]] constexpr std::optional<uint16_t> checked_mul_u16(uint16_t a, uint16_t b) {
  uint16_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

[[nodiscard]] constexpr uint16_t saturating_mul_u16(uint16_t a, uint16_t b) {
  return checked_mul_u16(a, b).value_or(std::numeric_limits<uint16_t>::max());
}

// A wider count as a 16-bit one: none when it does not fit.
[[nodiscard]] constexpr std::optional<uint16_t> checked_narrow_u16(uint64_t value) {
  if (value > std::numeric_limits<uint16_t>::max())
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A wider count as a 16-bit one, clamped at the u16 maximum.
[[nodiscard]] constexpr uint16_t saturating_narrow_u16(uint64_t value) {
  return checked_narrow_u16(value).value_or(std::numeric_limits<uint16_t>::max());
}

// Wide intermediates of 32-bit formulas: checked like the 32-bit steps, then narrowed back.
[[nodiscard]] constexpr std::optional<uint64_t> checked_add_u64(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

[[nodiscard]] constexpr std::optional<uint64_t> checked_mul_u64(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return std::nullopt;
  return out;
}

// Rounds a 64-bit byte count up to a multiple of alignment; none past 64 bits or for an
// alignment of 0, like the 32-bit form.
[[nodiscard]] constexpr std::optional<uint64_t> checked_align_up_u64(uint64_t value,
                                                                     uint64_t alignment) {
  if (alignment == 0)
    return std::nullopt;
  const uint64_t remainder =
      std::has_single_bit(alignment) ? value & (alignment - 1) : value % alignment;
  if (remainder == 0)
    return value;
  return checked_add_u64(value, alignment - remainder);
}

[[nodiscard]] constexpr std::optional<uint32_t> checked_narrow_u32(uint64_t value) {
  if (value > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

// 32-bit quantities that clamp at the u32 maximum instead of wrapping.
[[nodiscard]] constexpr uint32_t saturating_add_u32(uint32_t a, uint32_t b) {
  return checked_add(a, b).value_or(std::numeric_limits<uint32_t>::max());
}

[[nodiscard]] constexpr uint32_t saturating_mul_u32(uint32_t a, uint32_t b) {
  return checked_mul(a, b).value_or(std::numeric_limits<uint32_t>::max());
}

// 64-bit cycle and memory estimates saturate instead of wrapping.
[[nodiscard]] constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return std::numeric_limits<uint64_t>::max();
  return out;
}

[[nodiscard]] constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return std::numeric_limits<uint64_t>::max();
  return out;
}

// A 64-bit estimate rounded up to a multiple of alignment, clamped at the u64 maximum. An
// estimate always has an alignment: 0 is a broken table and stops at an assertion.
[[nodiscard]] constexpr uint64_t saturating_align_up(uint64_t value, uint64_t alignment) {
  VYX_ASSERT(alignment != 0, "an estimate rounded up to a multiple of 0");
  return checked_align_up_u64(value, alignment).value_or(std::numeric_limits<uint64_t>::max());
}

// Division rounding up, without the overflow of (a + b - 1) / b near the type's maximum.
template <class T>
[[nodiscard]] constexpr T div_ceil(T a, T b) {
  VYX_ASSERT(b != 0, "div_ceil by zero");
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace vyx
