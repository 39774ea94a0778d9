#pragma once

// Local copies run from their call alone: the copy kernel's symbol says the width and shape,
// its argument words the length (and, strided, the rows and strides), the step's addresses
// the two ends.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyx/execute/memory.h"
#include "vyx/target/program.h"

namespace vyx::execute {

// One contiguous piece of a copy.
struct CopyRow {
  uint32_t source = 0;
  uint32_t destination = 0;
  uint32_t bytes = 0;
};

// Whether `symbol` names a local copy kernel.
[[nodiscard]] bool is_copy_symbol(std::string_view symbol);

// The pieces a copy call moves between the resolved addresses, in order; none when the
// arguments do not fit the kernel (a wrong count of words, a zero length).
[[nodiscard]] std::optional<std::vector<CopyRow>> copy_rows(std::string_view symbol,
                                                            const std::vector<uint32_t>& arguments,
                                                            uint32_t source, uint32_t destination);

// Moves the rows: every row reads what the memory held before the call.
void execute_copy(TaggedMemory& memory, const std::vector<CopyRow>& rows);

}  // namespace vyx::execute
