#include "vyx/codegen/copy_geometry.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "vyx/support/checked.h"

namespace vyx::codegen {

namespace {

// The longest run list `offsets` and `local_copy_chunks` build. Runs start at 32-bit offsets
// inside one tile's memory (about 2^20 bytes), so a real copy has at most about a million runs
// and the largest copies the checks make have 1.2 million; 2^21 leaves room for both, while a
// hostile geometry is refused instead of reserving gigabytes (8 bytes per offset pair, 40 per
// chunk) and filling them for seconds.
constexpr uint64_t kMaxListedRuns = uint64_t{1} << 21;

constexpr uint32_t kWordBytes = kStridedCopyRowBytesMultiple;
// From this length on every worker of the contiguous 8-byte kernel copies at least one word.
constexpr uint32_t kCopyU64MinimumBytes = kCopyU64Workers * kWordBytes;

bool multiples_of(uint32_t unit, std::initializer_list<uint32_t> values) {
  return std::ranges::all_of(values, [unit](uint32_t value) { return value % unit == 0; });
}

std::optional<LocalCopyKernel> contiguous_copy_kernel(uint32_t bytes, uint32_t source_offset,
                                                      uint32_t destination_offset) {
  if (bytes == 0)
    return std::nullopt;
  if (bytes >= kCopyU64MinimumBytes &&
      multiples_of(kWordBytes, {bytes, source_offset, destination_offset}))
    return LocalCopyKernel::CopyU64;
  if (multiples_of(4, {bytes, source_offset, destination_offset}))
    return LocalCopyKernel::StaticCopyU32;
  if (multiples_of(kNarrowestCopyWordBytes, {bytes, source_offset, destination_offset}))
    return LocalCopyKernel::StaticCopyU16;
  return std::nullopt;
}

// Whether lowering may give `chunk` (at most one dimension) to one kernel call: a kernel takes
// it, and a strided one moves at most kStridedCopyMaxBytes.
bool is_one_call(const CopyGeometry& chunk) {
  const std::optional<LocalCopyKernel> kernel = local_copy_kernel(chunk);
  return kernel && (kernel != LocalCopyKernel::StridedU64 ||
                    chunk.bytes() <= uint64_t{kStridedCopyMaxBytes});
}

}  // namespace

std::optional<LocalCopyKernel> local_copy_kernel(const CopyGeometry& call) {
  if (call.dimensions.size() > 1)
    return std::nullopt;
  if (call.dimensions.empty() || call.dimensions.front().count == 1)
    return contiguous_copy_kernel(call.contiguous_bytes, call.source_offset,
                                  call.destination_offset);
  const CopyDimension& rows = call.dimensions.front();
  if (rows.count == 0 || call.contiguous_bytes == 0 ||
      !multiples_of(kWordBytes, {call.contiguous_bytes, call.source_offset,
                                 call.destination_offset, rows.source_stride,
                                 rows.destination_stride}))
    return std::nullopt;
  return LocalCopyKernel::StridedU64;
}

uint64_t CopyGeometry::copy_count() const {
  uint64_t product = 1;
  for (const CopyDimension& dimension : dimensions)
    product = saturating_mul(product, dimension.count);
  return product;
}

uint64_t CopyGeometry::bytes() const {
  return saturating_mul(contiguous_bytes, copy_count());
}

CopyGeometry CopyGeometry::with_adjacent_runs_joined() const {
  CopyGeometry joined = *this;
  std::size_t taken = 0;
  for (const CopyDimension& dimension : dimensions) {
    if (dimension.count == 0 || dimension.source_stride != joined.contiguous_bytes ||
        dimension.destination_stride != joined.contiguous_bytes)
      break;
    const std::optional<uint32_t> run = checked_mul(joined.contiguous_bytes, dimension.count);
    if (!run)
      break;
    joined.contiguous_bytes = *run;
    ++taken;
  }
  joined.dimensions.erase(joined.dimensions.begin(),
                          joined.dimensions.begin() + static_cast<std::ptrdiff_t>(taken));
  return joined;
}

std::optional<CopyGeometry> CopyGeometry::shifted(uint32_t source_delta,
                                                  uint32_t destination_delta) const {
  const auto source = checked_add(source_offset, source_delta);
  const auto destination = checked_add(destination_offset, destination_delta);
  if (!source || !destination)
    return std::nullopt;
  CopyGeometry moved = *this;
  moved.source_offset = *source;
  moved.destination_offset = *destination;
  return moved;
}

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> CopyGeometry::offsets() const {
  const uint64_t count = copy_count();
  if (count == 0)
    return std::vector<std::pair<uint32_t, uint32_t>>{};
  if (count > kMaxListedRuns)
    return std::nullopt;
  // The runs listed so far are the first block of the next dimension (index 0); every further
  // index appends one shifted copy of them, so the first dimension stays fastest.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  runs.reserve(static_cast<std::size_t>(count));
  runs.emplace_back(source_offset, destination_offset);
  for (const CopyDimension& dimension : dimensions) {
    const std::size_t block = runs.size();
    for (uint32_t i = 1; i < dimension.count; ++i) {
      for (std::size_t j = 0; j < block; ++j) {
        const auto s = strided_offset(runs[j].first, i, dimension.source_stride);
        const auto d = strided_offset(runs[j].second, i, dimension.destination_stride);
        if (!s || !d)
          return std::nullopt;
        runs.emplace_back(*s, *d);
      }
    }
  }
  return runs;
}

std::optional<std::vector<CopyGeometry>> CopyGeometry::local_copy_chunks() const {
  const uint64_t count = copy_count();
  if (count == 0)
    return std::vector<CopyGeometry>{};
  // Checked up front, whatever the chunks keep, so that a hostile geometry is never expanded.
  if (count > kMaxListedRuns)
    return std::nullopt;
  if (dimensions.empty())
    return std::vector<CopyGeometry>{*this};
  CopyGeometry outer{source_offset, destination_offset, contiguous_bytes, {}};
  outer.dimensions.assign(dimensions.begin() + 1, dimensions.end());
  const auto starts = outer.offsets();
  if (!starts)
    return std::nullopt;
  std::vector<CopyGeometry> chunks;
  chunks.reserve(starts->size());
  for (const auto& [source, destination] : *starts) {
    CopyGeometry rows{source, destination, contiguous_bytes, {dimensions.front()}};
    if (is_one_call(rows)) {
      chunks.push_back(std::move(rows));
      continue;
    }
    // The kernels do not take the rows together (a row length, an offset or a stride off the
    // 8-byte words, or too many bytes): each row is a call of its own.
    const auto row_starts = rows.offsets();
    if (!row_starts)
      return std::nullopt;
    for (const auto& [row_source, row_destination] : *row_starts)
      chunks.push_back(CopyGeometry{row_source, row_destination, contiguous_bytes, {}});
  }
  return chunks;
}

}  // namespace vyx::codegen
