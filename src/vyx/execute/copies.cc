/*
 * Turns a copy kernel's symbol and argument words into byte ranges, then replays such ranges on a
 * tagged memory. copy_rows decodes with 32-bit checked arithmetic and answers a call it cannot
 * express with no rows at all, while execute_copy takes the rows as given. A caller therefore has
 * to test the optional before it runs the copy.
 */
#include "vyx/execute/copies.h"

#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/tile/assembly.h"
#include "vyx/support/checked.h"

namespace vyx::execute {

namespace tile = vyx::codegen::tile;

namespace {

// The contiguous 8-byte kernel splits its words over the tile's workers.
constexpr uint32_t kCopyWorkers = codegen::kCopyU64Workers;
constexpr uint32_t kU64Bytes = 8;

std::optional<std::vector<CopyRow>> contiguous(std::optional<uint32_t> bytes, uint32_t source,
                                               uint32_t destination) {
  if (!bytes || *bytes == 0)
    return std::nullopt;
  return std::vector<CopyRow>{CopyRow{source, destination, *bytes}};
}

}  // namespace

bool is_copy_symbol(std::string_view symbol) {
  return symbol == tile::kCopyU64Symbol || symbol == tile::kStridedCopyU64Symbol ||
         symbol == tile::kStaticCopyU32Symbol || symbol == tile::kStaticCopyU16Symbol;
}

std::optional<std::vector<CopyRow>> copy_rows(std::string_view symbol,
                                              const std::vector<uint32_t>& arguments,
                                              uint32_t source, uint32_t destination) {
  if (symbol == tile::kCopyU64Symbol && arguments.size() == 2) {
    // The first argument counts words per worker and the second the words left over: with six
    // workers, {85, 2} is 85 * 6 + 2 = 512 words, or 4096 bytes. A product that overflows becomes
    // UINT32_MAX, which the addition or the multiplication by eight then rejects.
    const auto words =
        checked_add(checked_mul(arguments[0], kCopyWorkers).value_or(UINT32_MAX), arguments[1]);
    return contiguous(words ? checked_mul(*words, kU64Bytes) : std::nullopt, source, destination);
  }
  if (symbol == tile::kStaticCopyU32Symbol && arguments.size() == 1)
    return contiguous(checked_mul(arguments[0], 4u), source, destination);
  if (symbol == tile::kStaticCopyU16Symbol && arguments.size() == 1)
    return contiguous(checked_mul(arguments[0], 2u), source, destination);
  if (symbol == tile::kStridedCopyU64Symbol && arguments.size() == 4) {
    // The row length is in words but the strides are in bytes: {2, 3, 64, 16} gives three 16-byte
    // rows, with sources 64 bytes apart and destinations 16.
    const auto row_bytes = checked_mul(arguments[0], kU64Bytes);
    if (!row_bytes || *row_bytes == 0 || arguments[1] == 0)
      return std::nullopt;
    std::vector<CopyRow> rows;
    for (uint32_t r = 0; r < arguments[1]; ++r) {
      const auto from = checked_add(source, checked_mul(r, arguments[2]).value_or(UINT32_MAX));
      const auto to = checked_add(destination, checked_mul(r, arguments[3]).value_or(UINT32_MAX));
      if (!from || !to)
        return std::nullopt;
      rows.push_back(CopyRow{*from, *to, *row_bytes});
    }
    return rows;
  }
  return std::nullopt;
}

void execute_copy(TaggedMemory& memory, const std::vector<CopyRow>& rows) {
  // Holds the runs of all rows before the first write, because one row's destination may overlap a
  // later row's source.
  std::vector<std::vector<PlacedRun>> read;
  read.reserve(rows.size());
  for (const CopyRow& row : rows)
    read.push_back(memory.read(row.source, row.bytes));
  for (std::size_t i = 0; i < rows.size(); ++i)
    memory.write_moved(read[i], rows[i].source, rows[i].destination, rows[i].bytes);
}

}  // namespace vyx::execute
