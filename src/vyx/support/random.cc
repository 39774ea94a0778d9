/*
 * Packs up to eight letters into one number, eight bits each; the unsigned cast prevents sign
 * extension.
 */
#include "vyx/support/random.h"

namespace vyx {

uint64_t seed_from_word(std::string_view word) {
  VYX_ASSERT(word.size() <= 8, "a seed word has at most eight letters");
  uint64_t seed = 0;
  for (const char letter : word)
    seed = (seed << 8) | static_cast<unsigned char>(letter);
  return seed;
}

}  // namespace vyx
