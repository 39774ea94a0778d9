/*
 * Checks the decoding of copy calls and their replay on a small tagged memory. Decoding is tested
 * from two sides: against rows worked out by hand for fixed argument words, and against the calls
 * local_copy_call builds from a LocalCopy, which ties the decoder to the encoder. The last test
 * runs overlapping rows, where the order of reads and writes shows in the result.
 */
#include "vyx/execute/copies.h"

#include <gtest/gtest.h>

#include "vyx/codegen/low/program.h"
#include "vyx/codegen/tile/assembly.h"

namespace vyx::execute {
namespace {

namespace tile = vyx::codegen::tile;
namespace low = vyx::codegen::low;

// Rows are plain triples because CopyRow defines no equality; an empty optional stands for a call
// that copy_rows must refuse.
struct CopyCase {
  std::string_view symbol;
  std::vector<uint32_t> arguments;
  std::optional<std::vector<std::array<uint32_t, 3>>> rows;  // source, destination, bytes
};

TEST(CopyCalls, ArgumentsGiveTheBytesEachKernelMoves) {
  const std::vector<CopyCase> cases = {
      {tile::kCopyU64Symbol, {85, 2}, {{{0x100, 0x900, 4096}}}},
      {tile::kCopyU64Symbol, {1, 0}, {{{0x100, 0x900, 48}}}},
      {tile::kStaticCopyU32Symbol, {10}, {{{0x100, 0x900, 40}}}},
      {tile::kStaticCopyU16Symbol, {3}, {{{0x100, 0x900, 6}}}},
      {tile::kStridedCopyU64Symbol,
       {2, 3, 64, 16},
       {{{0x100, 0x900, 16}, {0x140, 0x910, 16}, {0x180, 0x920, 16}}}},
      // Wrong word counts and empty copies fit no kernel.
      {tile::kCopyU64Symbol, {85}, std::nullopt},
      {tile::kStaticCopyU32Symbol, {0}, std::nullopt},
      {tile::kStridedCopyU64Symbol, {2, 0, 64, 16}, std::nullopt},
      {"vyx_stack_gemm_f16", {1}, std::nullopt},
  };
  for (const CopyCase& c : cases) {
    const auto rows = copy_rows(c.symbol, c.arguments, 0x100, 0x900);
    // Refusal is compared first, so the row checks below run just where both sides have rows.
    ASSERT_EQ(rows.has_value(), c.rows.has_value()) << c.symbol;
    if (!rows)
      continue;
    ASSERT_EQ(rows->size(), c.rows->size()) << c.symbol;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      EXPECT_EQ((*rows)[i].source, (*c.rows)[i][0]) << c.symbol << " row " << i;
      EXPECT_EQ((*rows)[i].destination, (*c.rows)[i][1]) << c.symbol << " row " << i;
      EXPECT_EQ((*rows)[i].bytes, (*c.rows)[i][2]) << c.symbol << " row " << i;
    }
  }
}

// The executor reads the calls tile assembly makes: every copy the assembler can call comes back
// as the copy it was made from.
TEST(CopyCalls, ReadBackWhatAssemblyEncodes) {
  // The contiguous lengths differ in what divides them: 4096 by 8, 44 by 4 but not 8, and 6 by 2
  // but not 4, with offsets aligned to match.
  const std::vector<low::LocalCopy> copies = {
      {.source = {},
       .source_offset = 0,
       .destination = {},
       .destination_offset = 8,
       .bytes = 4096,
       .pattern = low::LocalCopyPattern::Contiguous{}},
      {.source = {},
       .source_offset = 4,
       .destination = {},
       .destination_offset = 12,
       .bytes = 44,
       .pattern = low::LocalCopyPattern::Contiguous{}},
      {.source = {},
       .source_offset = 2,
       .destination = {},
       .destination_offset = 6,
       .bytes = 6,
       .pattern = low::LocalCopyPattern::Contiguous{}},
      {.source = {},
       .source_offset = 0,
       .destination = {},
       .destination_offset = 0,
       .bytes = 96,
       .pattern =
           low::LocalCopyPattern::Strided{
               .rows = 3, .row_bytes = 32, .source_stride = 64, .destination_stride = 40}},
  };
  for (const low::LocalCopy& copy : copies) {
    const auto call = tile::local_copy_call(copy);
    ASSERT_TRUE(call.has_value());
    // The two addresses stand for ends already resolved, so the offsets in the LocalCopy play no
    // part in the expected rows.
    const auto rows = copy_rows(call->symbol, call->arguments, 0x1000, 0x2000);
    ASSERT_TRUE(rows.has_value()) << call->symbol;
    uint32_t bytes = 0;
    for (const CopyRow& row : *rows)
      bytes += row.bytes;
    EXPECT_EQ(bytes, copy.bytes) << call->symbol;
    if (const auto* strided = copy.pattern.get_if<low::LocalCopyPattern::Strided>()) {
      // The last row shows both strides: with 3 rows it is read from 0x1000 + 2 * 64 = 0x1080 and
      // lands at 0x2000 + 2 * 40 = 0x2050.
      EXPECT_EQ(rows->back().source, 0x1000 + (strided->rows - 1) * strided->source_stride);
      EXPECT_EQ(rows->back().destination,
                0x2000 + (strided->rows - 1) * strided->destination_stride);
    }
  }
}

TEST(CopyCalls, ACopyReadsBeforeItWrites) {
  TaggedMemory memory;
  memory.write(0,
               vyx::execute::Run{.length = 8, .first = Tag{.width = 4, .value = 1}, .stride = 1});
  // Overlapping rows: the second reads bytes the first overwrites.
  execute_copy(memory, {CopyRow{0, 4, 4}, CopyRow{4, 8, 4}});
  EXPECT_EQ(memory.at(4), (Tag{.width = 4, .value = 1, .element = 0}));
  // Element 1 is the telling value: had the first row been written before the second was read,
  // bytes 4 to 7 would hold element 0 and byte 8 would receive that.
  EXPECT_EQ(memory.at(8), (Tag{.width = 4, .value = 1, .element = 1}));
}

}  // namespace
}  // namespace vyx::execute
