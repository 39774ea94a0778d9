#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include <pcg_random.hpp>

#include "vyx/support/assert.h"

namespace vyx {

// A check seed spelled as an ASCII word read big-endian: "tile" is 0x74696C65.
[[nodiscard]] uint64_t seed_from_word(std::string_view word);

// The checks' seedable generator. Draws are unbiased and use no standard-library
// distribution, so one seed gives one sequence on every machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}

  [[nodiscard]] uint64_t next_u64() { return engine_(); }

  // Uniform over [lo, hi], both included.
  template <std::integral T>
  requires(!std::same_as<T, bool>) [[nodiscard]] T inclusive(T lo, T hi) {
    VYX_ASSERT(lo <= hi, "empty inclusive range");
    using U = std::make_unsigned_t<T>;
    const uint64_t span =
        static_cast<uint64_t>(static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo)));
    const uint64_t offset =
        span == std::numeric_limits<uint64_t>::max() ? next_u64() : below(span + 1);
    return static_cast<T>(static_cast<U>(static_cast<U>(lo) + static_cast<U>(offset)));
  }

  // Uniform over [lo, hi), which must not be empty.
  template <std::integral T>
  requires(!std::same_as<T, bool>) [[nodiscard]] T half_open(T lo, T hi) {
    VYX_ASSERT(lo < hi, "empty half-open range");
    return inclusive<T>(lo, static_cast<T>(hi - 1));
  }

  // Uniform index in [0, n), n > 0.
  [[nodiscard]] std::size_t index(std::size_t n) { return half_open<std::size_t>(0, n); }

  [[nodiscard]] bool boolean() { return (next_u64() >> 63) != 0; }

  // Uniform in [0, 1) on the 2^-24 grid, so every value is exact in f32.
  [[nodiscard]] float unit_f32() {
    return static_cast<float>(next_u64() >> 40) * (1.0f / 16777216.0f);
  }

 private:
  // Uniform in [0, bound), bound > 0, by rejecting the biased low remainder.
  uint64_t below(uint64_t bound) {
    const uint64_t threshold = (0 - bound) % bound;
    for (;;) {
      const uint64_t x = next_u64();
      if (x >= threshold)
        return x % bound;
    }
  }

  pcg64 engine_;
};

}  // namespace vyx
