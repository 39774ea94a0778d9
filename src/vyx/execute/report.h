#pragma once

// What the executor reports: every place where a byte holds something other than what the
// program must have put there.

#include <cstdint>
#include <string>
#include <vector>

namespace vyx::execute {

// One wrong byte (or one wrong structure, at address 0): where, in which step, and what the
// byte should hold against what it holds.
struct Mismatch {
  uint16_t tile = 0;
  uint32_t address = 0;
  // The step's place in the tile's program and what it is, e.g. "step 7 (repeat 3, iteration 1,
  // body step 2): vyx_stack_copy_u64".
  std::string step;
  std::string expected;
  std::string found;

  friend bool operator==(const Mismatch&, const Mismatch&) = default;
};

// "tile 3 at 0x1a2c, step 7 (...): expected ..., found ...".
[[nodiscard]] std::string mismatch_text(const Mismatch& mismatch);

// Collects mismatches up to a limit and counts all of them.
class MismatchLog {
 public:
  explicit MismatchLog(std::size_t limit) : limit_(limit) {}

  void add(Mismatch mismatch);
  [[nodiscard]] const std::vector<Mismatch>& kept() const { return kept_; }
  [[nodiscard]] uint64_t total() const { return total_; }

 private:
  std::size_t limit_;
  std::vector<Mismatch> kept_;
  uint64_t total_ = 0;
};

}  // namespace vyx::execute
