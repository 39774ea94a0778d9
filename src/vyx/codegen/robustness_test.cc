// Hostile sizes fed to the public entries of layout resolution, storage spans, copy geometry and
// conversion planning, as a careless or malicious caller would: dimensions 0, 1, 2^31 and
// 2^32 - 1, ranks up to 6, huge partition counts, block sizes and paddings, copy geometries with
// huge or zero counts. Every entry must answer with a value or an error value, and quickly: an
// exception (a failed invariant, an exhausted allocation) fails the case.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/conversion_geometry.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"

namespace vyx::codegen {
namespace {

using conversion::ConversionStrategy;

constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// Results this large are what the caller asked for, not a fault: the test asks for lists only
// below it, so that a case stays a fraction of a millisecond.
constexpr uint64_t kListBound = uint64_t{1} << 16;

// Draws of hostile inputs: half of the draws take an extreme value, the rest a small one.
class HostileInputs {
 public:
  explicit HostileInputs(uint64_t seed) : random_(seed) {}

  Rng& random() { return random_; }

  uint32_t dimension() {
    static constexpr std::array<uint32_t, 7> extremes = {0, 1, 2, 3, 1u << 16, 1u << 31, kMax32};
    return pick(extremes, 1u, 8u);
  }

  // Block sizes, paddings, grains and multiples.
  uint32_t size() {
    static constexpr std::array<uint32_t, 7> extremes = {0, 1, 2, 16, 1u << 16, 1u << 31, kMax32};
    return pick(extremes, 1u, 32u);
  }

  // Tile counts, replicas, partitions, padding groups and tile strides.
  uint16_t count16() {
    static constexpr std::array<uint16_t, 6> extremes = {0, 1, 2, 1472, 32768, 65535};
    if (small_counts_)
      return random_.inclusive<uint16_t>(1, 4);
    return pick(extremes, uint16_t{1}, uint16_t{8});
  }

  TensorShape shape() {
    std::vector<uint32_t> dims(random_.inclusive<std::size_t>(0, 6));
    for (uint32_t& dim : dims)
      dim = dimension();
    return TensorShape(std::move(dims));
  }

  Precision precision() {
    switch (random_.index(3)) {
      case 0:
        return Precision::F8E4M3(0);
      case 1:
        return Precision::F16;
      default:
        return Precision::F32;
    }
  }

  TensorAxis axis() {
    switch (random_.index(3)) {
      case 0:
        return TensorAxis::FromStart(random_.inclusive<uint16_t>(0, 6));
      case 1:
        return TensorAxis::FromEnd(random_.inclusive<uint16_t>(0, 6));
      default:
        return TensorAxis::Linear;
    }
  }

  AxisTiling axis_tiling() {
    AxisTiling tiling(axis(), count16(), size(),
                      random_.boolean() ? Padding::Zero : Padding::Reject);
    if (random_.boolean())
      tiling = tiling.with_padding_groups(count16());
    if (random_.boolean())
      tiling.padding_multiple = size();
    if (random_.boolean())
      tiling = tiling.with_shard_padding_multiple(size());
    if (random_.boolean())
      tiling = tiling.with_tile_stride(count16());
    return tiling;
  }

  StorageOrder order() {
    switch (random_.index(4)) {
      case 0:
        return StorageOrder::Linear;
      case 1:
        return StorageOrder::Blocked(BlockedOrder::matrix(block16(), block16()));
      case 2:
        return StorageOrder::Blocked(BlockedOrder::transposed_matrix(block16(), block16()));
      default:
        return StorageOrder::Native(static_cast<NativeKernelOrder>(random_.index(5)));
    }
  }

  // A named layout or a hand-made tiling, in any storage order.
  Layout layout() {
    Layout layout;
    switch (random_.index(6)) {
      case 0:
        layout = Layout::logical_linear(count16(), size());
        break;
      case 1:
        layout = Layout::row_major(TensorTiling::replicated(count16()));
        break;
      case 2:
        layout = Layout::row_major(TensorTiling::sharded(axis(), count16()));
        break;
      case 3:
        layout = Layout::block_major_matrix(block16(), count16());
        break;
      case 4:
        layout = Layout::mpu_left(block16(), count16());
        break;
      default: {
        TensorTiling tiling{count16(), count16(), {}};
        tiling.axes.resize(random_.inclusive<std::size_t>(0, 3));
        for (AxisTiling& axis : tiling.axes)
          axis = axis_tiling();
        layout = Layout::row_major(std::move(tiling));
      }
    }
    if (random_.boolean())
      layout.order = order();
    if (random_.boolean())
      layout.memory_class = MemoryClass::Interleaved;
    return layout;
  }

  // A layout whose counts are drawn in [1, 4], so that a conversion between two of them has
  // few pieces and its tilings often agree with its tile count; its sizes stay hostile. Zero
  // and huge counts are left to the layout entries, which resolve them on their own.
  Layout small_layout() {
    small_counts_ = true;
    Layout drawn = layout();
    small_counts_ = false;
    return drawn;
  }

  CopyGeometry copy_geometry() {
    CopyGeometry geometry{size(), size(), size(), {}};
    geometry.dimensions.resize(random_.inclusive<std::size_t>(0, 3));
    for (CopyDimension& dimension : geometry.dimensions)
      dimension = CopyDimension{this->dimension(), size(), size()};
    return geometry;
  }

 private:
  template <class T, std::size_t N>
  T pick(const std::array<T, N>& extremes, T small_low, T small_high) {
    if (random_.boolean())
      return extremes[random_.index(N)];
    return random_.inclusive<T>(small_low, small_high);
  }

  uint16_t block16() {
    static constexpr std::array<uint16_t, 5> extremes = {0, 1, 16, 32768, 65535};
    return pick(extremes, uint16_t{1}, uint16_t{64});
  }

  Rng random_;
  bool small_counts_ = false;
};

// Row segments of linear ownership number about the rows plus two per tile; axis ownership has
// one shard per tile.
uint64_t shard_list_estimate(const ResolvedLayout& resolved) {
  if (resolved.ownership().linear() == nullptr)
    return resolved.tile_count();
  const TensorShape& shape = resolved.shape();
  const uint64_t last =
      shape.rank() == 0 || shape[shape.rank() - 1] == 0 ? 1 : shape[shape.rank() - 1];
  return resolved.total_elements() / last + 2 * uint64_t{resolved.tile_count()};
}

// A view of half of the shard's first dimension, and one of the whole stored shard.
std::vector<low::ShardView> views_of(const low::LowShard& shard) {
  low::ShardView whole{shard.id, shard.extents.physical()};
  low::ShardView half = whole;
  if (!half.extents.empty()) {
    ShardExtent& first = half.extents[0];
    first.logical_end = first.start + (first.logical_end - first.start) / 2;
    first.physical_end = first.logical_end;
  }
  return {whole, half};
}

void exercise_spans(const low::LowShard& shard, uint64_t element_bytes) {
  for (const low::ShardView& view : views_of(shard)) {
    const uint64_t elements = view.extents.physical().logical_elements();
    const uint64_t bytes = saturating_mul(elements, element_bytes);
    if (bytes > kMax32) {
      // No byte offset of such a view fits: the answer must be an error, found before any list
      // of offsets is built.
      EXPECT_FALSE(view_byte_spans(shard, view).has_value()) << debug_text(view);
      EXPECT_FALSE(logical_view_byte_spans(shard, view).has_value()) << debug_text(view);
    } else if (elements <= kListBound) {
      (void)view_byte_spans(shard, view);
      (void)logical_view_byte_spans(shard, view);
    }
  }
}

void exercise_layout(const Layout& layout, const TensorShape& shape, const Precision& precision) {
  const auto resolved = layout.resolve(shape);
  if (!resolved)
    return;
  (void)resolved->has_empty_shards();
  (void)resolved->total_elements();
  (void)resolved->maximum_tile_elements();
  if (resolved->tile_count() > 0) {
    (void)resolved->tile_elements(0);
    (void)resolved->tile_elements(resolved->tile_count() - 1);
  }
  if (shard_list_estimate(*resolved) > kListBound)
    return;
  const std::vector<ResolvedShard> shards = resolved->shard_extents();
  // The first and the last shard are enough to meet the extreme extents.
  for (const std::size_t i : {std::size_t{0}, shards.size() - 1}) {
    if (i >= shards.size())
      continue;
    const low::LowShard shard{low::LowShardId::from_index(0), shards[i].tile,
                              TensorType(shape, precision, layout), shards[i].extents};
    exercise_spans(shard, precision.bytes());
  }
}

// A geometry without runs lists none, whatever its other counts; one with more runs than 32-bit
// offsets could tell apart has no list that could be held.
void exercise_copy_geometry(const CopyGeometry& geometry) {
  const uint64_t runs = geometry.copy_count();
  if (runs > kListBound && runs <= kMax32)
    return;
  const auto offsets = geometry.offsets();
  const auto chunks = geometry.local_copy_chunks();
  if (runs == 0) {
    ASSERT_TRUE(offsets.has_value() && chunks.has_value()) << debug_text(geometry);
    EXPECT_TRUE(offsets->empty()) << debug_text(geometry);
    EXPECT_TRUE(chunks->empty()) << debug_text(geometry);
  } else if (runs > kMax32) {
    EXPECT_FALSE(offsets.has_value()) << debug_text(geometry);
    // Runs of no bytes need no kernel call.
    if (geometry.contiguous_bytes > 0) {
      EXPECT_FALSE(chunks.has_value()) << debug_text(geometry);
    }
  }
}

// The strategies that plan pieces; LocalKernel plans nothing.
constexpr std::array<ConversionStrategy, 3> kStrategies = {
    ConversionStrategy::DirectRetile, ConversionStrategy::DirectLogical,
    ConversionStrategy::StageLogicalThenTransform};

// Conversions between two hostile layouts with small counts.
void exercise_conversion(HostileInputs& inputs, const TensorShape& shape,
                         const Precision& precision) {
  const Layout from = inputs.small_layout();
  const Layout to = inputs.small_layout();
  const ConversionStrategy strategy = kStrategies[inputs.random().index(kStrategies.size())];
  (void)conversion::plan_conversion(shape, precision, from, to, strategy);
}

template <class F>
void expect_no_throw(const char* entry, F&& exercise, const std::string& context = "") {
  try {
    exercise();
  } catch (const std::exception& failure) {
    ADD_FAILURE() << entry << " threw: " << failure.what() << " " << context;
  }
}

TEST(HostileSizes, EveryEntryAnswersWithAValueOrAnError) {
  HostileInputs inputs(seed_from_word("hostile"));
  for (int case_index = 0; case_index < 2000; ++case_index) {
    const TensorShape shape = inputs.shape();
    const Precision precision = inputs.precision();
    const Layout layout = inputs.layout();
    SCOPED_TRACE(
        fmt::format("case {}: {} in {}", case_index, debug_text(shape), debug_text(layout)));
    const CopyGeometry geometry = inputs.copy_geometry();
    expect_no_throw("layout", [&] { exercise_layout(layout, shape, precision); });
    expect_no_throw(
        "copy geometry", [&] { exercise_copy_geometry(geometry); }, debug_text(geometry));
    expect_no_throw("conversion", [&] { exercise_conversion(inputs, shape, precision); });
  }
}

}  // namespace
}  // namespace vyx::codegen
