#include "vyx/codegen/copy_geometry.h"

#include <cstddef>

#include "vyx/support/checked.h"

namespace vyx::codegen {

namespace {

// The longest run list `offsets` and `local_copy_chunks` build. Runs start at 32-bit offsets
// inside one tile's memory (about 2^20 bytes), so a real copy has at most about a million runs
// and the largest copies the checks make have 1.2 million; 2^21 leaves room for both, while a
// hostile geometry is refused instead of reserving gigabytes (8 bytes per offset pair, 40 per
// chunk) and filling them for seconds.
constexpr uint64_t kMaxListedRuns = uint64_t{1} << 21;

}  // namespace

uint64_t CopyGeometry::copy_count() const {
  uint64_t product = 1;
  for (const CopyDimension& dimension : dimensions)
    product = saturating_mul(product, dimension.count);
  return product;
}

uint64_t CopyGeometry::bytes() const {
  return saturating_mul(contiguous_bytes, copy_count());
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
  // A kept first dimension with count 0 would leave outer runs that copy nothing.
  if (copy_count() == 0)
    return std::vector<CopyGeometry>{};
  const bool keep_first =
      !dimensions.empty() && contiguous_bytes % kStridedCopyRowBytesMultiple == 0 &&
      uint64_t{contiguous_bytes} * dimensions.front().count <= kStridedCopyMaxBytes;
  CopyGeometry outer{source_offset, destination_offset, contiguous_bytes, {}};
  outer.dimensions.assign(dimensions.begin() + (keep_first ? 1 : 0), dimensions.end());
  const auto starts = outer.offsets();
  if (!starts)
    return std::nullopt;
  std::vector<CopyGeometry> chunks;
  chunks.reserve(starts->size());
  for (const auto& [source, destination] : *starts) {
    CopyGeometry chunk{source, destination, contiguous_bytes, {}};
    if (keep_first)
      chunk.dimensions.push_back(dimensions.front());
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace vyx::codegen
