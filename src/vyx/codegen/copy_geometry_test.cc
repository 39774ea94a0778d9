#include "vyx/codegen/copy_geometry.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::codegen {
namespace {

using Kernel = LocalCopyKernel;

// The kernel of each call shape: contiguous kernels by the width that divides the length and
// both offsets, the strided one only for rows, offsets and strides in whole 8-byte words.
TEST(LocalCopyKernel, TakesACallOnlyWhereItsRowsOffsetsAndStridesFitTheKernelsWords) {
  struct Case {
    const char* name;
    CopyGeometry call;
    std::optional<Kernel> kernel;
  };
  const std::vector<Case> cases = {
      // Single runs.
      {"48 bytes of words", {0, 8, 48, {}}, Kernel::CopyU64},
      {"40 bytes of words: fewer words than workers", {0, 0, 40, {}}, Kernel::StaticCopyU32},
      {"48 bytes from a 4-byte offset", {4, 0, 48, {}}, Kernel::StaticCopyU32},
      {"48 bytes to a 12-byte offset", {0, 12, 48, {}}, Kernel::StaticCopyU32},
      {"6 bytes", {0, 0, 6, {}}, Kernel::StaticCopyU16},
      {"8 bytes from a 2-byte offset", {2, 0, 8, {}}, Kernel::StaticCopyU16},
      {"odd length", {0, 0, 7, {}}, std::nullopt},
      {"odd offset", {0, 1, 4, {}}, std::nullopt},
      {"no bytes", {0, 0, 0, {}}, std::nullopt},
      {"one row is its run", {0, 0, 48, {{1, 52, 12}}}, Kernel::CopyU64},
      {"one row from a 4-byte offset", {4, 0, 16, {{1, 64, 64}}}, Kernel::StaticCopyU32},
      // Rows.
      {"rows of words", {8, 16, 16, {{4, 32, 24}}}, Kernel::StridedU64},
      {"rows back to back", {0, 0, 8, {{64, 8, 8}}}, Kernel::StridedU64},
      {"rows past 512 bytes: the kernel has no such limit", {0, 0, 8, {{65, 16, 8}}},
       Kernel::StridedU64},
      {"a 52-byte source stride", {0, 24, 8, {{64, 52, 32}}}, std::nullopt},
      {"a 12-byte destination stride", {0, 0, 8, {{2, 16, 12}}}, std::nullopt},
      {"a 4-byte source offset", {4, 0, 8, {{2, 16, 16}}}, std::nullopt},
      {"a 2-byte destination offset", {0, 2, 8, {{2, 16, 16}}}, std::nullopt},
      {"12-byte rows", {0, 0, 12, {{2, 16, 16}}}, std::nullopt},
      {"rows of no bytes", {0, 0, 0, {{2, 16, 16}}}, std::nullopt},
      {"no rows", {0, 0, 8, {{0, 16, 16}}}, std::nullopt},
      {"two dimensions are more than one call", {0, 0, 8, {{2, 8, 8}, {2, 64, 64}}},
       std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_copy_kernel(c.call), c.kernel) << c.name;
}

// Chunking keeps the rows of a start together only where the rule takes them; elsewhere every
// row is a chunk, which narrower kernels take when the row's own length and offsets allow.
TEST(LocalCopyKernel, EveryChunkOfAGeometryWithRunsAKernelTakesIsTakenByOne) {
  const std::vector<CopyGeometry> geometries = {
      {0, 24, 8, {{64, 52, 32}}},
      {0, 0, 8, {{2, 8, 8}, {3, 20, 64}}},
      {4, 8, 16, {{8, 16, 16}, {2, 256, 128}}},
      {0, 0, 8, {{65, 16, 8}}},
      {8, 0, 24, {{3, 24, 24}, {2, 100, 72}}},
  };
  for (const CopyGeometry& geometry : geometries) {
    const auto chunks = geometry.local_copy_chunks();
    ASSERT_TRUE(chunks.has_value()) << debug_text(geometry);
    uint64_t bytes = 0;
    for (const CopyGeometry& chunk : *chunks) {
      EXPECT_TRUE(local_copy_kernel(chunk).has_value())
          << debug_text(geometry) << ": " << debug_text(chunk);
      EXPECT_LE(chunk.dimensions.size(), 1u);
      if (local_copy_kernel(chunk) == Kernel::StridedU64) {
        EXPECT_LE(chunk.bytes(), kStridedCopyMaxBytes) << debug_text(chunk);
      }
      bytes += chunk.bytes();
    }
    EXPECT_EQ(bytes, geometry.bytes()) << debug_text(geometry);
  }
}

}  // namespace
}  // namespace vyx::codegen
