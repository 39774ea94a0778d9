#include "vyx/codegen/conversion.h"

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/codegen/storage.h"
#include "vyx/support/assert.h"
#include "vyx/support/random.h"

namespace vyx::codegen::conversion {
namespace {

bool is_unsupported(const ConversionGeometryError& error) {
  return error.is<ConversionGeometryError::Unsupported>();
}
bool is_overflow(const ConversionGeometryError& error) {
  return error.is<ConversionGeometryError::Overflow>();
}

// A shard too large for storage: beyond 32-bit offsets or a tile's memory.
bool is_storage_overflow(const ConversionGeometryError& error) {
  return error == ConversionGeometryError(StorageError::Overflow{});
}

// A region with extents [start, end) on each axis and no padding.
TensorRegion box(std::vector<std::pair<uint32_t, uint32_t>> bounds) {
  return *TensorRegion::logical_bounds(bounds);
}

Layout layout_of(StorageOrder order, TensorTiling tiling) {
  return Layout{std::move(order), std::move(tiling), MemoryClass::Standard};
}

// ---------------------------------------------------------------------------------------------
// Simulation of a plan on byte buffers.
//
// Every byte of a source shard's storage carries a tag: a real element's tag names its
// coordinate in the source tensor and the byte within the element; padding bytes carry the
// padding bit. Destination bytes start untagged and count their writes.

constexpr uint64_t kPaddingTag = uint64_t{1} << 63;

// Maps a destination coordinate to the source coordinate whose element it must receive.
using CoordinateMap = std::function<std::vector<uint32_t>(const std::vector<uint32_t>&)>;

std::vector<uint32_t> identity(const std::vector<uint32_t>& coordinate) {
  return coordinate;
}

uint64_t real_tag(const TensorShape& shape, const std::vector<uint32_t>& coordinate,
                  uint32_t byte) {
  uint64_t index = 0;
  for (std::size_t axis = 0; axis < coordinate.size(); ++axis)
    index = index * shape[axis] + coordinate[axis];
  return ((index + 1) << 8) | byte;
}

// Calls `visit(coordinate, real)` for every stored coordinate of the storage region.
void for_each_stored(const TensorRegion& storage,
                     const std::function<void(const std::vector<uint32_t>&, bool)>& visit) {
  const std::size_t rank = storage.extents.size();
  for (const ShardExtent& extent : storage.extents) {
    if (extent.physical_end <= extent.start)
      return;
  }
  std::vector<uint32_t> coordinate(rank);
  for (std::size_t axis = 0; axis < rank; ++axis)
    coordinate[axis] = storage.extents[axis].start;
  for (;;) {
    bool real = true;
    for (std::size_t axis = 0; axis < rank; ++axis)
      real = real && coordinate[axis] < storage.extents[axis].logical_end;
    visit(coordinate, real);
    std::size_t axis = rank;
    while (axis > 0) {
      --axis;
      if (++coordinate[axis] < storage.extents[axis].physical_end)
        break;
      coordinate[axis] = storage.extents[axis].start;
      if (axis == 0)
        return;
    }
    if (rank == 0)
      return;
  }
}

uint32_t storage_bytes(const TensorRegion& storage, const Precision& precision) {
  uint32_t elements = 1;
  for (const ShardExtent& extent : storage.extents)
    elements *= extent.physical_end - extent.start;
  return elements * static_cast<uint32_t>(precision.bytes());
}

struct Buffer {
  std::vector<uint64_t> tags;
  std::vector<uint32_t> writes;

  explicit Buffer(uint32_t bytes) : tags(bytes, 0), writes(bytes, 0) {}
};

Buffer source_buffer(const TensorShape& shape, const StorageOrder& order,
                     const Precision& precision, const TensorRegion& storage) {
  Buffer buffer(storage_bytes(storage, precision));
  const auto element = static_cast<uint32_t>(precision.bytes());
  for_each_stored(storage, [&](const std::vector<uint32_t>& coordinate, bool real) {
    const uint32_t offset = *physical_byte_offset(order, precision, storage, coordinate);
    for (uint32_t byte = 0; byte < element; ++byte)
      buffer.tags[offset + byte] = real ? real_tag(shape, coordinate, byte) : kPaddingTag | byte;
  });
  return buffer;
}

// Copies every run of the geometries; a run that leaves either buffer fails.
::testing::AssertionResult run_copies(const std::vector<CopyGeometry>& geometries,
                                      const Buffer& from, Buffer& to) {
  for (const CopyGeometry& geometry : geometries) {
    const auto starts = geometry.offsets();
    if (!starts)
      return ::testing::AssertionFailure() << "offsets overflow";
    for (const auto& [source, destination] : *starts) {
      if (uint64_t{source} + geometry.contiguous_bytes > from.tags.size() ||
          uint64_t{destination} + geometry.contiguous_bytes > to.tags.size())
        return ::testing::AssertionFailure() << fmt::format("run outside a buffer: {}", geometry);
      for (uint32_t byte = 0; byte < geometry.contiguous_bytes; ++byte) {
        to.tags[destination + byte] = from.tags[source + byte];
        ++to.writes[destination + byte];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

struct Conversion {
  TensorShape source_shape;
  TensorShape destination_shape;
  Precision precision;
  StorageOrder source_order;
  // The order the mappings write in: Linear for staged-then-transform plans.
  StorageOrder destination_order;
  std::vector<ResolvedShard> sources;
  // The storage each destination shard's mappings write into.
  std::vector<TensorRegion> destinations;
};

// Runs the plan and checks that every real destination element receives, exactly once, the
// element `source_of` names, and that nothing else is written but padding from padding.
::testing::AssertionResult simulate(const Conversion& conversion,
                                    const std::vector<ConversionMapping>& mappings,
                                    const CoordinateMap& source_of) {
  std::vector<Buffer> sources;
  for (const ResolvedShard& shard : conversion.sources)
    sources.push_back(source_buffer(conversion.source_shape, conversion.source_order,
                                    conversion.precision, shard.extents));
  std::vector<Buffer> destinations;
  for (const TensorRegion& storage : conversion.destinations)
    destinations.emplace_back(storage_bytes(storage, conversion.precision));

  for (const ConversionMapping& mapping : mappings) {
    if (mapping.source_shard >= sources.size() || mapping.destination_shard >= destinations.size())
      return ::testing::AssertionFailure() << "mapping names no shard";
    if (mapping.source_storage != conversion.sources[mapping.source_shard].extents ||
        mapping.destination_storage != conversion.destinations[mapping.destination_shard])
      return ::testing::AssertionFailure() << fmt::format("wrong storage in {}", mapping);
    const Buffer& source = sources[mapping.source_shard];
    Buffer& destination = destinations[mapping.destination_shard];
    if (mapping.is_direct()) {
      if (auto copied = run_copies(mapping.copies, source, destination); !copied)
        return copied;
      continue;
    }
    if (mapping.copies.size() != 1 || !mapping.copies[0].dimensions.empty())
      return ::testing::AssertionFailure() << "a staged plan has one run between its buffers";
    Buffer sent(mapping.copies[0].contiguous_bytes);
    Buffer received(mapping.copies[0].contiguous_bytes);
    for (auto copied : {run_copies(mapping.source_copies, source, sent),
                        run_copies(mapping.copies, sent, received),
                        run_copies(mapping.destination_copies, received, destination)}) {
      if (!copied)
        return copied;
    }
  }

  const auto element = static_cast<uint32_t>(conversion.precision.bytes());
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    const TensorRegion& storage = conversion.destinations[d];
    std::string failure;
    for_each_stored(storage, [&](const std::vector<uint32_t>& coordinate, bool real) {
      if (!failure.empty())
        return;
      const uint32_t offset = *physical_byte_offset(conversion.destination_order,
                                                    conversion.precision, storage, coordinate);
      const std::vector<uint32_t> from = real ? source_of(coordinate) : coordinate;
      for (uint32_t byte = 0; byte < element; ++byte) {
        const uint64_t tag = destinations[d].tags[offset + byte];
        const uint32_t writes = destinations[d].writes[offset + byte];
        const bool good = real ? writes == 1 && tag == real_tag(conversion.source_shape, from, byte)
                               : writes == 0 || (writes == 1 && (tag & kPaddingTag) != 0);
        if (!good) {
          failure = fmt::format("destination {} {} at {}: {} writes, tag {:#x}", d,
                                real ? "element" : "padding", dbg(coordinate), writes, tag);
          return;
        }
      }
    });
    if (!failure.empty())
      return ::testing::AssertionFailure() << failure;
  }
  return ::testing::AssertionSuccess();
}

bool is_staged(ConversionStrategy strategy) {
  return strategy == ConversionStrategy::StageLogicalThenTransform;
}

// The shards of a conversion between two layouts of one shape; the layouts must resolve.
Conversion conversion_between(const TensorShape& source_shape, const TensorShape& destination_shape,
                              const Precision& precision, const Layout& from, const Layout& to,
                              ConversionStrategy strategy) {
  Conversion conversion{source_shape,
                        destination_shape,
                        precision,
                        from.order,
                        is_staged(strategy) ? StorageOrder::Linear : to.order,
                        from.resolve(source_shape)->shard_extents(),
                        {}};
  for (const ResolvedShard& shard : to.resolve(destination_shape)->shard_extents())
    conversion.destinations.push_back(is_staged(strategy) ? shard.extents.logical()
                                                          : shard.extents);
  return conversion;
}

// Plans a conversion of `shape` with the table's strategy and simulates it.
::testing::AssertionResult plan_and_simulate(const TensorShape& shape, const Precision& precision,
                                             const Layout& from, const Layout& to) {
  const ConversionStrategy strategy = layout_conversion_strategy(precision, from, to);
  const auto mappings = plan_conversion(shape, precision, from, to, strategy);
  if (!mappings)
    return ::testing::AssertionFailure() << mappings.error().message();
  return simulate(conversion_between(shape, shape, precision, from, to, strategy), *mappings,
                  identity);
}

// ---------------------------------------------------------------------------------------------
// Strategy.

TEST(ConversionStrategy, FollowsTheTableRowByRow) {
  const StorageOrder linear = StorageOrder::Linear;
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  const StorageOrder output = StorageOrder::Native(NativeKernelOrder::Output);
  const StorageOrder transposed_left = StorageOrder::Native(NativeKernelOrder::TransposedLeft);
  const StorageOrder blocked = StorageOrder::Blocked(BlockedOrder::matrix(16, 16));
  const StorageOrder wide_blocked = StorageOrder::Blocked(BlockedOrder::matrix(16, 32));
  const StorageOrder transposed_blocked =
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(16, 16));
  const Precision f8 = Precision::F8E4M3(-3);
  struct Case {
    Precision precision;
    StorageOrder from;
    StorageOrder to;
    ConversionStrategy expected;
  };
  const Case cases[] = {
      // Equal orders retile whatever the precision.
      {Precision::F16, blocked, blocked, ConversionStrategy::DirectRetile},
      {f8, transposed_left, transposed_left, ConversionStrategy::DirectRetile},
      {Precision::F32, linear, linear, ConversionStrategy::DirectRetile},
      // F32 copies logically across any change of order.
      {Precision::F32, transposed_left, blocked, ConversionStrategy::DirectLogical},
      {Precision::F32, blocked, transposed_blocked, ConversionStrategy::DirectLogical},
      // Linear into the left or output order.
      {Precision::F16, linear, left, ConversionStrategy::DirectLogical},
      {f8, linear, output, ConversionStrategy::DirectLogical},
      {Precision::F16, linear, transposed_left, ConversionStrategy::StageLogicalThenTransform},
      // Anything into Linear.
      {Precision::F16, transposed_left, linear, ConversionStrategy::DirectLogical},
      {f8, blocked, linear, ConversionStrategy::DirectLogical},
      // Blocked orders that differ only in their block shapes.
      {Precision::F16, blocked, wide_blocked, ConversionStrategy::DirectLogical},
      {Precision::F16, blocked, transposed_blocked, ConversionStrategy::StageLogicalThenTransform},
      {Precision::F16, left, output, ConversionStrategy::StageLogicalThenTransform},
      {f8, output, blocked, ConversionStrategy::StageLogicalThenTransform},
  };
  for (const Case& c : cases) {
    // Tilings and memory classes play no part.
    const Layout from{c.from, TensorTiling::replicated(1), MemoryClass::Standard};
    const Layout to{c.to, TensorTiling::sharded(TensorAxis::FromEnd(2), 4),
                    MemoryClass::Interleaved};
    EXPECT_EQ(layout_conversion_strategy(c.precision, from, to), c.expected)
        << fmt::format("{} {} -> {}", c.precision, c.from, c.to);
  }
  EXPECT_FALSE(uses_intersections(ConversionStrategy::LocalKernel));
  EXPECT_TRUE(uses_intersections(ConversionStrategy::DirectRetile));
  EXPECT_TRUE(uses_intersections(ConversionStrategy::DirectLogical));
  EXPECT_TRUE(uses_intersections(ConversionStrategy::StageLogicalThenTransform));
  EXPECT_EQ(fmt::format("{}", ConversionStrategy::StageLogicalThenTransform),
            "StageLogicalThenTransform");
}

// Lowering ends a staged conversion with a rearrangement from F16 row-major staging into a
// matrix order only; every other strategy it carries out whatever the orders.
TEST(CanMaterializeLayoutConversion, RefusesOnlyStagedConversionsLoweringCannotFinish) {
  const StorageOrder linear = StorageOrder::Linear;
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  const StorageOrder output = StorageOrder::Native(NativeKernelOrder::Output);
  const StorageOrder transposed_left = StorageOrder::Native(NativeKernelOrder::TransposedLeft);
  const StorageOrder transposed_right = StorageOrder::Native(NativeKernelOrder::TransposedRight);
  const StorageOrder blocked = StorageOrder::Blocked(BlockedOrder::matrix(16, 16));
  const StorageOrder transposed_blocked =
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(96, 16));
  const Precision f8 = Precision::F8E4M3(-3);
  struct Case {
    Precision precision;
    StorageOrder from;
    StorageOrder to;
    bool materializes;
  };
  const Case cases[] = {
      // Staged into a matrix order.
      {Precision::F16, output, left, true},
      {Precision::F16, output, blocked, true},
      {Precision::F16, transposed_left, transposed_right, true},
      // Staged into an order the rearrangement does not write: the transposed block-major
      // storage of a repeat's carried value, or another native order.
      {Precision::F16, transposed_left, transposed_blocked, false},
      {Precision::F16, blocked, transposed_blocked, false},
      {Precision::F16, linear, transposed_left, false},
      {Precision::F16, left, output, false},
      // Staged in another precision than F16.
      {f8, output, blocked, false},
      // Not staged.
      {Precision::F16, transposed_blocked, transposed_blocked, true},
      {Precision::F16, transposed_blocked, linear, true},
      {Precision::F32, transposed_left, transposed_blocked, true},
  };
  for (const Case& c : cases) {
    const Layout from{c.from, TensorTiling::replicated(1), MemoryClass::Standard};
    const Layout to{c.to, TensorTiling::sharded(TensorAxis::FromEnd(2), 4),
                    MemoryClass::Interleaved};
    EXPECT_EQ(can_materialize_layout_conversion(c.precision, from, to), c.materializes)
        << fmt::format("{} {} -> {}", c.precision, c.from, c.to);
  }
  const Layout same{transposed_blocked, TensorTiling::replicated(1), MemoryClass::Standard};
  EXPECT_TRUE(can_materialize_layout_conversion(f8, same, same)) << "no conversion at all";
}

// How many logically adjacent elements of a row `order` keeps side by side in storage, from
// every multiple of that count, as the storage index of a 64 x 64 matrix says: 64 for an order
// that keeps whole rows.
uint32_t stored_row_run(const StorageOrder& order, const Precision& precision) {
  constexpr uint32_t kSide = 64;
  const std::vector<uint32_t> widths{kSide, kSide};
  const auto index = [&](uint32_t row, uint32_t column) {
    const std::array<uint32_t, 2> point{row, column};
    const auto found = physical_index_for(order, precision, widths, point);
    VYX_ASSERT(found.has_value(), "the table's orders store a 64 x 64 matrix");
    return *found;
  };
  for (uint32_t run = kSide; run > 1; run /= 2) {
    bool kept = true;
    for (uint32_t row = 0; row < kSide && kept; ++row) {
      for (uint32_t column = 0; column < kSide && kept; ++column)
        kept = index(row, column) == index(row, column - column % run) + column % run;
    }
    if (kept)
      return run;
  }
  return 1;
}

// A streamed conversion's pieces cross tiles in logical element order, in whole words: each
// order must keep whole words of adjacent row elements together, unless both orders are one.
// The expectation is read off the storage index of every order, blocked and transposed ones
// included, in every precision.
TEST(CanStreamLayoutConversion, StreamsExactlyWhereTheStorageIndexKeepsWholeWordsOfARow) {
  using Kind = NativeKernelOrder;
  const std::vector<StorageOrder> orders = {
      StorageOrder::Linear,
      StorageOrder::Blocked(BlockedOrder::matrix(64, 16)),
      StorageOrder::Blocked(BlockedOrder::matrix(32, 32)),
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(64, 16)),
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(32, 32)),
      StorageOrder::Native(Kind::Left),
      StorageOrder::Native(Kind::TransposedLeft),
      StorageOrder::Native(Kind::TransposedRight),
      StorageOrder::Native(Kind::Output),
      StorageOrder::Native(Kind::TransposedOutput),
  };
  for (const Precision precision : {Precision::F8E4M3(-3), Precision::F16, Precision::F32}) {
    const auto whole_words = [&](const StorageOrder& order) {
      const uint32_t run = stored_row_run(order, precision);
      return run == 64 || run * precision.bytes() % 4 == 0;
    };
    for (const StorageOrder& from : orders) {
      for (const StorageOrder& to : orders) {
        const Layout source{from, TensorTiling::replicated(1), MemoryClass::Standard};
        const Layout destination{to, TensorTiling::sharded(TensorAxis::FromEnd(2), 4),
                                 MemoryClass::Interleaved};
        const bool streams = from == to || (whole_words(from) && whole_words(to));
        EXPECT_EQ(can_stream_layout_conversion(precision, source, destination), streams)
            << fmt::format("{} {} -> {}", precision, from, to);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Planning.

TEST(PlanConversion, LocalKernelPlansNothingAndResolvesNothing) {
  // Eight columns cannot be cut into blocks of 3 without padding: the layout does not resolve.
  const Layout unresolvable = Layout::row_major(
      TensorTiling{2, 1, {AxisTiling(TensorAxis::FromEnd(1), 2, 3, Padding::Reject)}});
  const TensorShape shape{2, 8};
  ASSERT_FALSE(unresolvable.resolve(shape).has_value());
  EXPECT_EQ(plan_conversion(shape, Precision::F16, unresolvable, unresolvable,
                            ConversionStrategy::LocalKernel),
            std::vector<ConversionMapping>{});
  const auto failed = plan_conversion(shape, Precision::F16, unresolvable, Layout::row_sharded(1),
                                      ConversionStrategy::DirectLogical);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<ConversionGeometryError::Layout>());
}

TEST(PlanConversion, ReplicaOnTheDestinationTileSuppliesItsShard) {
  // Rows of a [4, 8] tensor in two parts, each held twice. The source puts part p on tiles p
  // and p + 2, the destination on tiles 2p and 2p + 1.
  const TensorShape shape{4, 8};
  const AxisTiling rows(TensorAxis::FromEnd(2), 2, 1, Padding::Reject);
  const Layout from = Layout::row_major(TensorTiling{4, 2, {rows.with_tile_stride(1)}});
  const Layout to = Layout::row_major(TensorTiling{4, 2, {rows.with_tile_stride(2)}});
  const auto mappings =
      plan_conversion(shape, Precision::F32, from, to, ConversionStrategy::DirectRetile);
  ASSERT_TRUE(mappings.has_value()) << mappings.error().message();
  std::vector<uint32_t> suppliers;
  for (const ConversionMapping& mapping : *mappings)
    suppliers.push_back(mapping.source_shard);
  // Destination tiles 0 and 3 take their replica from their own tile; tiles 1 and 2 hold no
  // replica of their part and take the lowest-indexed one.
  EXPECT_EQ(suppliers, (std::vector<uint32_t>{0, 0, 1, 3}));
  EXPECT_TRUE(plan_and_simulate(shape, Precision::F32, from, to));
}

// The (source shard, destination shard, region) of each mapping by the planning rule itself:
// every source shard intersected with every destination shard; a region keeps its first source
// unless a later one lies on the destination's tile.
struct ChosenSource {
  uint32_t source = 0;
  uint32_t destination = 0;
  TensorRegion region;
  friend bool operator==(const ChosenSource&, const ChosenSource&) = default;
};

void debug_write(DebugOut& out, const ChosenSource& chosen) {
  DebugRecord(out, "ChosenSource")
      .field("source", chosen.source)
      .field("destination", chosen.destination)
      .field("region", chosen.region);
}

std::vector<ChosenSource> exhaustive_choice(const TensorShape& shape, const Layout& from,
                                            const Layout& to) {
  const std::vector<ResolvedShard> sources = from.resolve(shape)->shard_extents();
  const std::vector<ResolvedShard> destinations = to.resolve(shape)->shard_extents();
  std::vector<ChosenSource> chosen;
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    std::map<TensorRegion, std::size_t> supplier;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      auto overlap = TensorRegion::intersection(sources[s].extents, destinations[d].extents);
      if (!overlap)
        continue;
      const auto [entry, inserted] = supplier.try_emplace(std::move(*overlap), s);
      if (!inserted && sources[s].tile == destinations[d].tile)
        entry->second = s;
    }
    for (const auto& [region, s] : supplier)
      chosen.push_back(ChosenSource{static_cast<uint32_t>(s), static_cast<uint32_t>(d), region});
  }
  return chosen;
}

std::vector<ChosenSource> planned_choice(const std::vector<ConversionMapping>& mappings) {
  std::vector<ChosenSource> chosen;
  for (const ConversionMapping& mapping : mappings)
    chosen.push_back(
        ChosenSource{mapping.source_shard, mapping.destination_shard, mapping.source_region});
  return chosen;
}

// The shards a destination overlaps are found by searching the sorted source intervals, not by
// intersecting every pair; the mappings must be the exhaustive ones, in the same order.
TEST(PlanConversion, SourcesAreTheExhaustiveIntersectionsInOrder) {
  // Row segments that split rows unevenly, replicas on and off the destination's tile, parts
  // of split axes crossing each other, and padding groups whose padding holds a whole part: the
  // rows split as [0, 2) [2, 3) [4, 4) | [3, 5) [5, 6) [7, 7), so the empty part of the first
  // group starts inside a real part of the second.
  const TensorShape shape{4, 6, 8};
  const AxisTiling columns(TensorAxis::FromEnd(1), 3, 1, Padding::Reject);
  AxisTiling grouped_rows =
      AxisTiling(TensorAxis::FromEnd(2), 6, 2, Padding::Zero).with_padding_groups(2);
  grouped_rows.padding_multiple = 6;
  const Layout layouts[] = {
      Layout::row_major(TensorTiling{6, 1, {grouped_rows}}),
      Layout::logical_linear(5, 4),
      Layout::logical_linear(7, 3),
      Layout::row_major(TensorTiling::replicated(3)),
      Layout::row_major(TensorTiling{6, 2, {columns}}),
      Layout::row_sharded(3),
  };
  for (const Layout& from : layouts) {
    for (const Layout& to : layouts) {
      const auto mappings =
          plan_conversion(shape, Precision::F16, from, to, ConversionStrategy::DirectLogical);
      ASSERT_TRUE(mappings.has_value()) << mappings.error().message();
      const std::vector<ChosenSource> planned = planned_choice(*mappings);
      const std::vector<ChosenSource> expected = exhaustive_choice(shape, from, to);
      EXPECT_EQ(planned, expected)
          << fmt::format("{} -> {}\nplanned: {}\nexpected: {}", from.tiling, to.tiling,
                         dbg(planned), dbg(expected));
    }
  }

  // 16384 row segments on each side: an exhaustive search intersects 2^28 pairs. Each segment
  // is sourced from its own copy.
  const TensorShape rows{128, 128, 48};
  const Layout linear = Layout::logical_linear(4, 1);
  const auto mappings =
      plan_conversion(rows, Precision::F16, linear, linear, ConversionStrategy::DirectRetile);
  ASSERT_TRUE(mappings.has_value()) << mappings.error().message();
  const std::vector<ResolvedShard> segments = linear.resolve(rows)->shard_extents();
  ASSERT_EQ(mappings->size(), 16384u);
  ASSERT_EQ(segments.size(), 16384u);
  for (uint32_t i = 0; i < 16384; ++i) {
    const ConversionMapping& mapping = (*mappings)[i];
    ASSERT_EQ(mapping.source_shard, i);
    ASSERT_EQ(mapping.destination_shard, i);
    ASSERT_EQ(mapping.source_region, segments[i].extents);
  }

  // A tensor on each of 2048 tiles into another such layout: 2^22 overlapping pairs, but the
  // replicas of a region make one mapping, supplied from the destination's own tile.
  const Layout everywhere = Layout::row_major(TensorTiling::replicated(2048));
  const auto replicated = plan_conversion(TensorShape{16, 16}, Precision::F16, everywhere,
                                          everywhere, ConversionStrategy::DirectRetile);
  ASSERT_TRUE(replicated.has_value()) << replicated.error().message();
  ASSERT_EQ(replicated->size(), 2048u);
  for (uint32_t i = 0; i < 2048; ++i)
    ASSERT_EQ((*replicated)[i].source_shard, i);
}

// Inputs no tile can hold are refused with an error before the work they would cause.
TEST(PlanConversion, RefusesPlansBeyondAnyMachineBeforeSearching) {
  const Layout one_tile = Layout::row_major(TensorTiling::replicated(1));
  const Layout blocked_one_tile{StorageOrder::Blocked(BlockedOrder::matrix(2048, 32)),
                                TensorTiling::replicated(1), MemoryClass::Standard};
  const AxisTiling rows(TensorAxis::FromEnd(2), 4096, 1, Padding::Reject);
  const AxisTiling columns(TensorAxis::FromEnd(1), 4096, 1, Padding::Reject);
  const ConversionGeometryError storage_overflow(StorageError(StorageError::Overflow{}));
  const ConversionGeometryError overflow(ConversionGeometryError::Overflow{});
  struct Case {
    const char* name;
    TensorShape shape;
    Precision precision;
    Layout from;
    Layout to;
    ConversionGeometryError error;
  };
  const Case cases[] = {
      // 8 GiB in one storage: its geometry search would run for seconds before overflowing.
      {"source storage beyond 32 bits", TensorShape{65536, 65536}, Precision::F16, blocked_one_tile,
       one_tile, storage_overflow},
      {"destination storage beyond 32 bits", TensorShape{65536, 65536}, Precision::F16,
       Layout::row_sharded(4), one_tile, storage_overflow},
      // A tile holds 586960 bytes: 73370 rows of 4 F16 elements, one row short of these.
      {"source larger than a tile", TensorShape{73371, 4}, Precision::F16, one_tile,
       Layout::row_sharded(2), storage_overflow},
      {"destination larger than a tile", TensorShape{73371, 4}, Precision::F16,
       Layout::row_sharded(2), one_tile, storage_overflow},
      // 4096 row parts against 4096 column parts need 2^24 mappings.
      {"mappings", TensorShape{4096, 4096}, Precision::F8E4M3(0),
       Layout::row_major(TensorTiling{4096, 1, {rows}}),
       Layout::row_major(TensorTiling{4096, 1, {columns}}), overflow},
      // 2^31 row segments would be listed one by one: resolution refuses the layout.
      {"row segments", TensorShape{1u << 31, 1}, Precision::F8E4M3(0), Layout::logical_linear(1, 1),
       one_tile, ConversionGeometryError(LayoutError::TileCountOverflow{})},
      // No element to convert, whatever the other extents: nothing overlaps.
      {"empty tensor", TensorShape{24, 1u << 31, 0xFFFFFFFE, 0}, Precision::F16, one_tile, one_tile,
       ConversionGeometryError(ConversionGeometryError::Unsupported{})},
  };
  for (const Case& c : cases) {
    for (const ConversionStrategy strategy :
         {ConversionStrategy::DirectLogical, ConversionStrategy::DirectRetile}) {
      if (strategy == ConversionStrategy::DirectRetile && c.from.order != c.to.order)
        continue;
      const auto planned = plan_conversion(c.shape, c.precision, c.from, c.to, strategy);
      ASSERT_FALSE(planned.has_value()) << c.name;
      EXPECT_EQ(planned.error(), c.error) << c.name << ": " << planned.error().message();
    }
  }
}

// A conversion the planner chose on the 1472-tile board: [384, 768] F16 from a 24 × 60 grid of
// transposed-left shards on 1440 tiles to a 3 × 2 grid of left shards, each on 192 tiles. Every
// destination replica gathers its 192 × 256 block from about 240 source shards.
Layout board_transposed_left_grid() {
  return Layout{
      StorageOrder::Native(NativeKernelOrder::TransposedLeft),
      TensorTiling{1440,
                   1,
                   {AxisTiling(TensorAxis::FromEnd(2), 24, 16, Padding::Zero).with_tile_stride(1),
                    AxisTiling(TensorAxis::FromEnd(1), 60, 2, Padding::Zero).with_tile_stride(24)}},
      MemoryClass::Interleaved};
}
Layout board_left_replicas() {
  return Layout{StorageOrder::Native(NativeKernelOrder::Left),
                TensorTiling{1152,
                             192,
                             {AxisTiling(TensorAxis::FromEnd(1), 3, 256, Padding::Zero),
                              AxisTiling(TensorAxis::FromEnd(2), 2, 2, Padding::Zero)}},
                MemoryClass::Standard};
}

TEST(PlanConversion, PlansEveryConversionBetweenLayoutsOfTheBoard) {
  const TensorShape shape{384, 768};
  const Layout from = board_transposed_left_grid();
  const Layout to = board_left_replicas();
  ASSERT_EQ(layout_conversion_strategy(Precision::F16, from, to),
            ConversionStrategy::StageLogicalThenTransform);
  const auto mappings = plan_conversion(shape, Precision::F16, from, to,
                                        ConversionStrategy::StageLogicalThenTransform);
  ASSERT_TRUE(mappings.has_value()) << mappings.error().message();
  EXPECT_GT(mappings->size(), 1u << 18);
}

// A 64-bit FNV-1a digest of a planning answer: the debug text of every mapping, one per line,
// or of the error.
uint64_t fnv1a(uint64_t digest, std::string_view text) {
  for (const char c : text) {
    digest ^= static_cast<unsigned char>(c);
    digest *= 0x100000001b3;
  }
  return digest;
}

struct PlanDigest {
  std::size_t mappings = 0;
  uint64_t digest = 0;
  friend bool operator==(const PlanDigest&, const PlanDigest&) = default;
};

PlanDigest digest_of(const ConversionGeometryResult<std::vector<ConversionMapping>>& planned) {
  uint64_t digest = 0xcbf29ce484222325;
  if (!planned)
    return PlanDigest{0, fnv1a(digest, debug_text(planned.error()))};
  for (const ConversionMapping& mapping : *planned)
    digest = fnv1a(fnv1a(digest, debug_text(mapping)), "\n");
  return PlanDigest{planned->size(), digest};
}

// Plans must not change when the planner's search does: every mapping, its order, its copy
// geometries (local runs that follow each other on both sides joined into one) and every error are
// pinned by a digest of their debug texts, over conversions of
// every strategy, shard kind and size, including the board's and a view of attention heads.
TEST(PlanConversion, PlansStayIdenticalOnATableOfLayouts) {
  using Plan = std::function<ConversionGeometryResult<std::vector<ConversionMapping>>()>;
  const auto plain = [](TensorShape shape, Precision precision, Layout from, Layout to) -> Plan {
    return [=] {
      return plan_conversion(shape, precision, from, to,
                             layout_conversion_strategy(precision, from, to));
    };
  };
  const auto view = [](TensorShape source_shape, Layout from, TensorShape view_shape, Layout to,
                       uint32_t parts, Precision precision = Precision::F16) -> Plan {
    return [=]() -> ConversionGeometryResult<std::vector<ConversionMapping>> {
      auto plan = plan_view_conversion(TensorType{source_shape, precision, from},
                                       TensorType{view_shape, precision, to},
                                       DeferredTransform::SplitLastAxisIntoLeading{parts});
      if (!plan)
        return std::unexpected(plan.error());
      return std::move(plan->mappings);
    };
  };
  const AxisTiling whole_rows(TensorAxis::FromEnd(2), 1, 16, Padding::Zero);
  const AxisTiling whole_columns(TensorAxis::FromEnd(1), 1, 8, Padding::Zero);
  const Layout blocked_rows{
      StorageOrder::Blocked(BlockedOrder::matrix(16, 8)),
      TensorTiling{3, 1, {AxisTiling(TensorAxis::FromEnd(2), 3, 16, Padding::Zero), whole_columns}},
      MemoryClass::Standard};
  const Layout blocked_columns{
      StorageOrder::Blocked(BlockedOrder::matrix(16, 8)),
      TensorTiling{4, 1, {whole_rows, AxisTiling(TensorAxis::FromEnd(1), 4, 8, Padding::Zero)}},
      MemoryClass::Standard};
  const Layout transposed_blocked{
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(16, 8)),
      TensorTiling{6, 2, {whole_rows, AxisTiling(TensorAxis::FromEnd(1), 3, 8, Padding::Zero)}},
      MemoryClass::Standard};
  const Layout one_tile = Layout::row_major(TensorTiling::replicated(1));
  struct Case {
    const char* name;
    Plan plan;
    PlanDigest expected;
  };
  const Case cases[] = {
      {"board: transposed-left grid into left replicas",
       plain({384, 768}, Precision::F16, board_transposed_left_grid(), board_left_replicas()),
       {285696, 0x1beeb111f269ca6b}},
      {"board: left replicas back into the transposed-left grid",
       plain({384, 768}, Precision::F16, board_left_replicas(), board_transposed_left_grid()),
       {1488, 0x7bf59c51da60e40b}},
      {"12 heads viewed over 1440 tiles",
       view({1, 384, 768}, board_transposed_left_grid(), {12, 384, 64},
            Layout::attention_query(12, 120), 12),
       {9108, 0x759804985e0f6662}},
      // Destinations whose slices span several planning batches, alone or as replicas.
      {"16 heads of one column each over 4 tiles",
       view({16, 16, 16}, Layout::row_sharded(4), {256, 16, 1}, Layout::row_sharded(4), 16,
            Precision::F32),
       {1024, 0x9d15761cc2a540bd}},
      {"row shards viewed whole into 3 replicas of 2 row parts",
       view({256, 128, 4}, Layout::row_sharded(4), {256, 128, 4},
            Layout::row_major(
                TensorTiling{6, 3, {AxisTiling(TensorAxis::FromEnd(2), 2, 1, Padding::Zero)}}),
            1, Precision::F8E4M3(0)),
       {3072, 0xe69afd587132c3d1}},
      {"row shards viewed whole into 2 replicas",
       view({96, 64, 16}, Layout::row_sharded(4), {96, 64, 16},
            Layout::row_major(TensorTiling::replicated(2)), 1),
       {768, 0xe1a9247b599bd1dd}},
      {"padded blocked rows retiled into columns",
       plain({70, 60}, Precision::F16, blocked_rows, blocked_columns),
       {12, 0x6aa9209c1b72fa2d}},
      {"blocked into transposed blocked replicas",
       plain({3, 70, 60}, Precision::F16, blocked_rows, transposed_blocked),
       {18, 0x10dbbc7632c5b556}},
      {"F32 linear ownership into output rows",
       plain({64, 29}, Precision::F32, Layout::logical_linear(7, 4), Layout::mpu_output(4)),
       {70, 0xbbf1c8b22db517a9}},
      {"replicas into row shards",
       plain({16, 40}, Precision::F8E4M3(0), Layout::row_major(TensorTiling::replicated(4)),
             Layout::row_sharded(4)),
       {4, 0x1f7da4056a70c5e6}},
      {"linear into left",
       plain({40, 96}, Precision::F16, Layout::row_sharded(5), Layout::mpu_left(32, 3)),
       {7, 0xbac2d2f2dfe3dc13}},
      {"refused at the mapping bound",
       plain({4096, 4096}, Precision::F8E4M3(0),
             Layout::row_major(TensorTiling{
                 4096, 1, {AxisTiling(TensorAxis::FromEnd(2), 4096, 1, Padding::Reject)}}),
             Layout::row_major(TensorTiling{
                 4096, 1, {AxisTiling(TensorAxis::FromEnd(1), 4096, 1, Padding::Reject)}})),
       {0, 0x94eb1effbbb6498b}},
      {"view refused at the mapping bound",
       view({17, 65535, 8},
            Layout::row_major(TensorTiling{
                65535, 1, {AxisTiling(TensorAxis::FromEnd(2), 65535, 1, Padding::Reject)}}),
            {68, 65535, 2},
            Layout::row_major(
                TensorTiling{68, 1, {AxisTiling(TensorAxis::FromEnd(3), 68, 1, Padding::Reject)}}),
            4),
       {0, 0x94eb1effbbb6498b}},
      {"storage beyond 32 bits",
       plain({65536, 65536}, Precision::F16, Layout::row_sharded(4), one_tile),
       {0, 0xd389f4a6cecd7bbb}},
      {"empty tensor", plain({24, 0}, Precision::F16, one_tile, one_tile), {0, 0x0e7c76ab41da08b0}},
  };
  for (const Case& c : cases) {
    const PlanDigest digest = digest_of(c.plan());
    EXPECT_EQ(digest, c.expected) << fmt::format("{}: {} mappings, digest {:#x}", c.name,
                                                 digest.mappings, digest.digest);
  }
}

// Mappings are planned side by side; the plan, and the first failure in order, must not depend
// on the number of threads. Replicas copy mappings planned for one another.
TEST(PlanConversion, OneThreadAndEightPlanTheSameMappings) {
  using Planned = ConversionGeometryResult<std::vector<ConversionMapping>>;
  // Parts of 16-row blocks into parts of 8 rows: the retile cuts blocks and fails.
  const Layout block_rows{
      StorageOrder::Blocked(BlockedOrder::matrix(16, 8)),
      TensorTiling{4, 1, {AxisTiling(TensorAxis::FromEnd(2), 4, 16, Padding::Zero)}},
      MemoryClass::Standard};
  const Layout half_block_rows{
      StorageOrder::Blocked(BlockedOrder::matrix(16, 8)),
      TensorTiling{6, 2, {AxisTiling(TensorAxis::FromEnd(2), 3, 8, Padding::Zero)}},
      MemoryClass::Standard};
  struct Case {
    const char* name;
    std::function<Planned()> plan;
    bool plans;
  };
  const Case cases[] = {
      {"board replicas into the grid",
       [] {
         return plan_conversion({384, 768}, Precision::F16, board_left_replicas(),
                                board_transposed_left_grid(),
                                ConversionStrategy::StageLogicalThenTransform);
       },
       true},
      {"12 heads viewed over 1440 tiles",
       []() -> Planned {
         auto plan = plan_view_conversion(
             TensorType{{1, 384, 768}, Precision::F16, board_transposed_left_grid()},
             TensorType{{12, 384, 64}, Precision::F16, Layout::attention_query(12, 120)},
             DeferredTransform::SplitLastAxisIntoLeading{12});
         if (!plan)
           return std::unexpected(plan.error());
         return std::move(plan->mappings);
       },
       true},
      {"row shards viewed whole into replicas, each over several batches",
       []() -> Planned {
         const Layout rows = Layout::row_sharded(4);
         const Layout replicas = Layout::row_major(
             TensorTiling{6, 3, {AxisTiling(TensorAxis::FromEnd(2), 2, 1, Padding::Zero)}});
         auto plan = plan_view_conversion(TensorType{{256, 128, 4}, Precision::F8E4M3(0), rows},
                                          TensorType{{256, 128, 4}, Precision::F8E4M3(0), replicas},
                                          DeferredTransform::SplitLastAxisIntoLeading{1});
         if (!plan)
           return std::unexpected(plan.error());
         return std::move(plan->mappings);
       },
       true},
      {"a retile cutting blocks",
       [&] {
         return plan_conversion({256, 64}, Precision::F16, block_rows, half_block_rows,
                                ConversionStrategy::DirectRetile);
       },
       false},
  };
  const auto planned_with = [](std::size_t threads, const std::function<Planned()>& plan) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    return plan();
  };
  for (const Case& c : cases) {
    const Planned serial = planned_with(1, c.plan);
    EXPECT_EQ(serial.has_value(), c.plans) << c.name;
    EXPECT_EQ(serial, planned_with(8, c.plan)) << c.name;
  }
}

TEST(PlanConversion, StagedStrategyWritesTheLogicalDestinationInRowMajorOrder) {
  // F16 Linear into the transposed-left order stages through row-major buffers; the storage a
  // mapping writes is the destination shard cut to its logical extent.
  const TensorShape shape{20, 24};
  const Layout from = Layout::row_sharded(2);
  const Layout to = layout_of(
      StorageOrder::Native(NativeKernelOrder::TransposedLeft),
      TensorTiling{
          2,
          1,
          {AxisTiling(TensorAxis::FromEnd(2), 1, 1, Padding::Zero).with_shard_padding_multiple(16),
           AxisTiling(TensorAxis::FromEnd(1), 2, 8, Padding::Zero)
               .with_shard_padding_multiple(16)}});
  ASSERT_EQ(layout_conversion_strategy(Precision::F16, from, to),
            ConversionStrategy::StageLogicalThenTransform);
  const auto mappings = plan_conversion(shape, Precision::F16, from, to,
                                        ConversionStrategy::StageLogicalThenTransform);
  ASSERT_TRUE(mappings.has_value()) << mappings.error().message();
  const auto destinations = to.resolve(shape)->shard_extents();
  for (const ConversionMapping& mapping : *mappings) {
    EXPECT_EQ(mapping.destination_storage,
              destinations[mapping.destination_shard].extents.logical());
  }
  EXPECT_TRUE(plan_and_simulate(shape, Precision::F16, from, to));
}

// Row-major shards of a tensor's columns, over `tiles` tiles.
Layout column_shards(uint16_t tiles) {
  return Layout::row_major(TensorTiling::sharded(TensorAxis::FromEnd(1), tiles));
}

// Whether every run the mapping's exchange copies move starts and ends on a whole word of both
// buffers: an exchange carries nothing else.
::testing::AssertionResult exchanges_whole_words(const ConversionMapping& mapping) {
  for (const CopyGeometry& geometry : mapping.copies) {
    const auto starts = geometry.offsets();
    if (!starts)
      return ::testing::AssertionFailure() << "offsets overflow";
    for (const auto& [source, destination] : *starts) {
      if (source % 4 != 0 || destination % 4 != 0 || geometry.contiguous_bytes % 4 != 0)
        return ::testing::AssertionFailure()
               << fmt::format("a run from byte {} to byte {} of {} bytes in {}", source,
                              destination, geometry.contiguous_bytes, mapping);
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(PlanConversion, PiecesBetweenTilesMoveAsWholeWords) {
  // 64 F16 columns over 6 tiles are rows of 11 and 10 elements: the piece of columns 22 to 32
  // is 20 bytes a row, but its rows lie 22 bytes apart in the source, so it is staged.
  struct Case {
    const char* name;
    TensorShape shape;
    Layout from;
    Layout to;
  };
  const Case cases[] = {
      {"[16, 64] over 6 column shards into 2", {16, 64}, column_shards(6), column_shards(2)},
      {"[1, 64, 64] over 3 column shards into 2", {1, 64, 64}, column_shards(3), column_shards(2)},
      {"[80, 16] over 3 column shards into row segments",
       {80, 16},
       column_shards(3),
       Layout::logical_linear(6, 4)},
      {"[16, 48] over 5 column shards into rows",
       {16, 48},
       column_shards(5),
       Layout::row_sharded(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConversionStrategy strategy = layout_conversion_strategy(Precision::F16, c.from, c.to);
    const auto mappings = plan_conversion(c.shape, Precision::F16, c.from, c.to, strategy);
    ASSERT_TRUE(mappings.has_value()) << mappings.error().message();
    const std::vector<ResolvedShard> sources = c.from.resolve(c.shape)->shard_extents();
    const std::vector<ResolvedShard> destinations = c.to.resolve(c.shape)->shard_extents();
    for (const ConversionMapping& mapping : *mappings) {
      if (sources[mapping.source_shard].tile != destinations[mapping.destination_shard].tile) {
        EXPECT_TRUE(exchanges_whole_words(mapping));
      }
    }
    EXPECT_TRUE(plan_and_simulate(c.shape, Precision::F16, c.from, c.to));
  }
}

TEST(PartWordPiecesPerTile, CountsWhatTilesExchangeWhenSomePieceIsNotWholeWords) {
  struct Case {
    const char* name;
    TensorShape shape;
    Precision precision;
    Layout from;
    Layout to;
    std::vector<TilePieces> expected;
  };
  // [2, 6] F16 over 2 column shards (rows of 6 bytes) into 2 row shards: each tile keeps its
  // own quarter and sends the other tile one piece of 3 elements.
  const TilePieces one_each_way{1, 6, 1, 6};
  const Case cases[] = {
      {"rows of 6 bytes into rows",
       {2, 6},
       Precision::F16,
       column_shards(2),
       Layout::row_sharded(2),
       {one_each_way, one_each_way}},
      {"rows into rows of 6 bytes",
       {2, 6},
       Precision::F16,
       Layout::row_sharded(2),
       column_shards(2),
       {one_each_way, one_each_way}},
      // [3, 6] over 3 row shards into 2 column shards: tiles 0 and 1 each receive the rows of
      // the two others and send half of their own; tile 2 sends both halves of its row.
      {"rows of 6 bytes, a third tile",
       {3, 6},
       Precision::F16,
       Layout::row_sharded(3),
       column_shards(2),
       {{1, 6, 2, 12}, {1, 6, 2, 12}, {2, 12, 0, 0}}},
      {"rows of whole words", {2, 8}, Precision::F16, column_shards(2), Layout::row_sharded(2), {}},
      {"F32 elements are words",
       {2, 6},
       Precision::F32,
       column_shards(2),
       Layout::row_sharded(2),
       {}},
      {"one tile", {2, 6}, Precision::F16, column_shards(1), Layout::row_sharded(1), {}},
  };
  for (const Case& c : cases) {
    const std::vector<TilePieces> pieces =
        part_word_pieces_per_tile(c.shape, c.precision, c.from, c.to);
    EXPECT_EQ(pieces, c.expected) << c.name << ": " << debug_text(pieces);
  }
}

// A conversion streamed to its reader gathers every piece in logical element order, so pieces
// of micro-panel rows that end part way through a word are staged too, which a materialised
// conversion between the same orders moves in storage order.
TEST(PartWordPiecesPerTile, AStreamedConversionCountsMicroPanelRowsCutWithinAWord) {
  struct Case {
    const char* name;
    TensorShape shape;
    Precision precision;
    std::vector<TilePieces> streamed;
  };
  // [4, 7] F16 in micro-panels over 2 tiles gathered onto 1: tile 1 sends its two rows of 7
  // elements (14 bytes each, 28 in all) as one piece.
  const Case cases[] = {
      {"rows of 14 bytes", {4, 7}, Precision::F16, {{0, 0, 1, 28}, {1, 28, 0, 0}}},
      {"rows of whole words", {4, 8}, Precision::F16, {}},
      {"F32 elements are words", {4, 7}, Precision::F32, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout from = Layout::mpu_left(16, 2);
    const Layout to = Layout::mpu_left(16, 1);
    EXPECT_EQ(streamed_part_word_pieces_per_tile(c.shape, c.precision, from, to), c.streamed);
    EXPECT_EQ(part_word_pieces_per_tile(c.shape, c.precision, from, to), std::vector<TilePieces>{});
  }
}

TEST(PlanMapping, StagedRunIsRoundedUpToWholeWords) {
  // Three F16 elements between two tiles: 6 bytes cannot travel as words directly, so the copy
  // is staged and the run between the buffers carries 8 bytes.
  const TensorRegion region = box({{0, 1}, {0, 3}});
  const ConversionMapping mapping{0, region, 1, region, region, region, {}, {}, {}};
  const auto planned = plan_mapping(Precision::F16, StorageOrder::Linear, StorageOrder::Linear,
                                    ConversionStrategy::DirectLogical, false, mapping);
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  EXPECT_FALSE(planned->is_direct());
  EXPECT_EQ(planned->copies, (std::vector<CopyGeometry>{{0, 0, 8, {}}}));
  EXPECT_EQ(planned->source_copies, (std::vector<CopyGeometry>{{0, 0, 6, {}}}));
  EXPECT_EQ(planned->destination_copies, (std::vector<CopyGeometry>{{0, 0, 6, {}}}));

  // On one tile the same copy is direct.
  const auto local = plan_mapping(Precision::F16, StorageOrder::Linear, StorageOrder::Linear,
                                  ConversionStrategy::DirectLogical, true, mapping);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->is_direct());
}

TEST(PlanMapping, RejectsStrategiesThatMoveNoDataOrMismatchTheOrders) {
  const TensorRegion region = box({{0, 16}, {0, 16}});
  const ConversionMapping mapping{0, region, 0, region, region, region, {}, {}, {}};
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  for (const auto& [from, strategy] :
       {std::pair{left, ConversionStrategy::LocalKernel},
        std::pair{StorageOrder::Linear, ConversionStrategy::DirectRetile}}) {
    const auto planned = plan_mapping(Precision::F16, from, left, strategy, true, mapping);
    ASSERT_FALSE(planned.has_value());
    EXPECT_TRUE(is_unsupported(planned.error()));
  }
}

TEST(PlanMapping, StagedByteCountBeyondThirtyTwoBitsIsOverflow) {
  // Cross-tile copies of single bytes or half-words are not word aligned, so these copies are
  // staged. 0xFFFFFFFD bytes fit 32 bits but cannot be rounded up to a whole word within them;
  // 2^31 F16 elements are 2^32 bytes. Neither may become a wrapped run.
  struct Case {
    Precision precision;
    uint32_t elements;
  };
  for (const Case& c : {Case{Precision::F8E4M3(0), 0xFFFFFFFDu}, Case{Precision::F16, 1u << 31}}) {
    const TensorRegion region = box({{0, c.elements}});
    const ConversionMapping mapping{0, region, 1, region, region, region, {}, {}, {}};
    const auto planned = plan_mapping(c.precision, StorageOrder::Linear, StorageOrder::Linear,
                                      ConversionStrategy::DirectLogical, false, mapping);
    ASSERT_FALSE(planned.has_value())
        << fmt::format("{} elements: {}", c.elements, dbg(planned->copies));
    EXPECT_TRUE(is_overflow(planned.error())) << planned.error().message();
  }
}

// A tiling of the last axis into two parts whose padding lies over the other part's elements.
struct OverlappingPadding {
  const char* name;
  AxisTiling tiling;
};

const OverlappingPadding kOverlappingPadding[] = {
    // Two padding groups of 5 elements, each padded to a block of 8: the first part's padding
    // [5, 8) covers the second part's first elements.
    {"padding groups",
     AxisTiling(TensorAxis::FromEnd(1), 2, 8, Padding::Zero).with_padding_groups(2)},
    // Two parts of 5 elements each rounded up to a multiple of 8.
    {"shard padding multiple",
     AxisTiling(TensorAxis::FromEnd(1), 2, 1, Padding::Zero).with_shard_padding_multiple(8)},
};

TEST(PlanConversion, RetileSourcesEveryElementOnceFromTheShardHoldingIt) {
  const TensorShape shape{2, 10};
  const Layout whole = layout_of(StorageOrder::Linear, TensorTiling::replicated(1));
  for (const OverlappingPadding& fixture : kOverlappingPadding) {
    const Layout padded = layout_of(StorageOrder::Linear, TensorTiling{2, 1, {fixture.tiling}});
    const auto shards = padded.resolve(shape)->shard_extents();
    ASSERT_EQ(shards[0].extents[1], (ShardExtent{1, 0, 5, 8})) << fixture.name;
    ASSERT_GT(shards[0].extents[1].physical_end, shards[1].extents[1].start) << fixture.name;
    // Padded shards into one whole shard: their padding must not overwrite real elements.
    EXPECT_TRUE(plan_and_simulate(shape, Precision::F32, padded, whole)) << fixture.name;
    // One whole shard into padded shards: their padding must not receive real elements.
    EXPECT_TRUE(plan_and_simulate(shape, Precision::F32, whole, padded)) << fixture.name;
  }
}

TEST(PlanConversion, RetileCopiesPaddingWherePiecesEndTogether) {
  // Both layouts split the columns in two with shards padded to 8 (the destination holds each
  // part twice): pieces of equal bounds end together, and their padding travels with them.
  const TensorShape shape{2, 10};
  const Layout from = layout_of(
      StorageOrder::Linear, TensorTiling{2,
                                         1,
                                         {AxisTiling(TensorAxis::FromEnd(1), 2, 1, Padding::Zero)
                                              .with_shard_padding_multiple(8)}});
  const Layout to = layout_of(StorageOrder::Linear,
                              TensorTiling{4,
                                           2,
                                           {AxisTiling(TensorAxis::FromEnd(1), 2, 1, Padding::Zero)
                                                .with_shard_padding_multiple(8)}});
  const auto mappings =
      plan_conversion(shape, Precision::F32, from, to, ConversionStrategy::DirectRetile);
  ASSERT_TRUE(mappings.has_value()) << mappings.error().message();
  std::vector<TensorRegion> regions;
  for (const ConversionMapping& mapping : *mappings) {
    EXPECT_EQ(mapping.source_region, mapping.destination_region);
    regions.push_back(mapping.source_region);
  }
  // Each destination part is copied from the source part of equal bounds, padding included.
  EXPECT_EQ(regions, (std::vector<TensorRegion>{box({{0, 2}, {0, 8}}), box({{0, 2}, {0, 8}}),
                                                box({{0, 2}, {5, 13}}), box({{0, 2}, {5, 13}})}));
  EXPECT_TRUE(plan_and_simulate(shape, Precision::F32, from, to));
}

// ---------------------------------------------------------------------------------------------
// Random layouts.

StorageOrder random_order(Rng& rng) {
  switch (rng.inclusive<uint32_t>(0, 7)) {
    case 0:
      return StorageOrder::Linear;
    case 1:
      return StorageOrder::Blocked(BlockedOrder::matrix(16, 16));
    case 2:
      return StorageOrder::Blocked(BlockedOrder::transposed_matrix(16, 16));
    default:
      return StorageOrder::Native(static_cast<NativeKernelOrder>(rng.inclusive<uint32_t>(0, 4)));
  }
}

// A random layout of a tensor whose last two axes may be split. Matrix orders need whole
// 16-element blocks on both matrix axes, so every shard of theirs is padded to them.
Layout random_layout(Rng& rng) {
  const StorageOrder order = random_order(rng);
  const bool linear = order.kind() == StorageOrder::Kind::Linear;
  if (linear && rng.inclusive<uint32_t>(0, 3) == 0)
    return Layout::logical_linear(rng.inclusive<uint16_t>(1, 4), rng.inclusive<uint32_t>(1, 4));
  const uint16_t replicas = rng.inclusive<uint16_t>(1, 2);
  TensorTiling::Axes axes;
  uint16_t tiles = replicas;
  for (uint16_t from_end = 2; from_end >= 1; --from_end) {
    const uint16_t partitions = rng.inclusive<uint16_t>(1, 3);
    const uint32_t blocks[] = {1, 2, 4, 16};
    AxisTiling tiling(TensorAxis::FromEnd(from_end), partitions,
                      blocks[rng.inclusive<uint32_t>(0, 3)], Padding::Zero);
    if (rng.boolean())
      tiling = tiling.with_padding_groups(partitions);
    const uint32_t multiple = linear ? rng.inclusive<uint32_t>(1, 8) : 16;
    if (partitions > 1 || !linear)
      axes.push_back(tiling.with_shard_padding_multiple(multiple));
    tiles = static_cast<uint16_t>(tiles * partitions);
  }
  return Layout{order, TensorTiling{tiles, replicas, std::move(axes)}, MemoryClass::Standard};
}

TEST(PlanConversion, RandomPlansMoveEveryLogicalElementAndNothingElse) {
  Rng rng(seed_from_word("convsim"));
  std::map<ConversionStrategy, uint32_t> simulated;
  for (uint32_t c = 0; c < 400; ++c) {
    const uint32_t rank = rng.inclusive<uint32_t>(2, 3);
    std::vector<uint32_t> dims;
    if (rank == 3)
      dims.push_back(rng.inclusive<uint32_t>(1, 2));
    dims.push_back(rng.inclusive<uint32_t>(1, 40));
    dims.push_back(rng.inclusive<uint32_t>(1, 40));
    const TensorShape shape(dims);
    const Precision precision = rng.boolean() ? Precision::F16 : Precision::F32;
    const Layout from = random_layout(rng);
    const Layout to = random_layout(rng);
    if (!from.resolve(shape) || !to.resolve(shape))
      continue;
    const ConversionStrategy strategy = layout_conversion_strategy(precision, from, to);
    const auto mappings = plan_conversion(shape, precision, from, to, strategy);
    if (!mappings) {
      ASSERT_TRUE(is_unsupported(mappings.error()))
          << fmt::format("case {}: {}", c, mappings.error().message());
      continue;
    }
    ASSERT_TRUE(simulate(conversion_between(shape, shape, precision, from, to, strategy), *mappings,
                         identity))
        << fmt::format("case {}: {} {} {} -> {}", c, shape, precision, from, to);
    ++simulated[strategy];
  }
  // Every strategy that moves data took part.
  for (const ConversionStrategy strategy :
       {ConversionStrategy::DirectRetile, ConversionStrategy::DirectLogical,
        ConversionStrategy::StageLogicalThenTransform})
    EXPECT_GE(simulated[strategy], 10u) << fmt::format("{}", strategy);
}

// ---------------------------------------------------------------------------------------------
// Deferred transforms.

const DeferredTransform kSplitInFour = DeferredTransform::SplitLastAxisIntoLeading{4};

// Extents with axis fields 0, 1, 2 and no padding.
TensorRegion slice3(std::pair<uint32_t, uint32_t> a, std::pair<uint32_t, uint32_t> b,
                    std::pair<uint32_t, uint32_t> c) {
  return box({a, b, c});
}

TEST(DeferredTransform, MapsOneViewSliceToItsSourceColumns) {
  const TensorShape source{2, 8, 64};
  const TensorShape view{8, 8, 16};
  const TensorRegion slice = slice3({5, 6}, {0, 8}, {4, 12});
  const auto mapping = kSplitInFour.map_slice(source, view, slice);
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(mapping->source, slice3({1, 2}, {0, 8}, {20, 28}));
  EXPECT_EQ(mapping->destination, slice);
  EXPECT_EQ(mapping->source_axes, (std::vector<std::optional<std::size_t>>{std::nullopt, 1, 2}));

  // A part of the source region projects back into the view; the leading axis stays.
  EXPECT_EQ(mapping->project_source(slice3({1, 2}, {0, 8}, {22, 26})),
            slice3({5, 6}, {0, 8}, {6, 10}));
  // Regions starting before the mapped source or of another rank do not project.
  EXPECT_EQ(mapping->project_source(slice3({1, 2}, {0, 8}, {19, 26})), std::nullopt);
  EXPECT_EQ(mapping->project_source(box({{0, 8}, {20, 28}})), std::nullopt);
  EXPECT_EQ(fmt::format("{}", kSplitInFour), "SplitLastAxisIntoLeading { parts: 4 }");
}

TEST(DeferredTransform, RejectsSlicesThatDoNotFitTheView) {
  const TensorShape source{2, 8, 64};
  const TensorShape view{8, 8, 16};
  const TensorRegion slice = slice3({5, 6}, {0, 8}, {4, 12});
  struct Case {
    const char* name;
    DeferredTransform transform;
    TensorShape source;
    TensorShape view;
    TensorRegion slice;
  };
  const Case cases[] = {
      {"two leading indices", kSplitInFour, source, view, slice3({5, 7}, {0, 8}, {4, 12})},
      {"no parts", DeferredTransform::SplitLastAxisIntoLeading{0}, source, view, slice},
      {"columns not split evenly", kSplitInFour, source, TensorShape{8, 8, 15}, slice},
      {"rank 2", kSplitInFour, TensorShape{8, 64}, TensorShape{32, 16}, box({{5, 6}, {4, 12}})},
      {"beyond the view", kSplitInFour, source, view, slice3({5, 6}, {0, 9}, {4, 12})},
      {"rows differ", kSplitInFour, TensorShape{2, 4, 64}, view, slice},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.transform.map_slice(c.source, c.view, c.slice), std::nullopt) << c.name;
}

TEST(DeferredTransform, MapsEveryLeadingIndexInOrder) {
  const TensorShape source{2, 8, 64};
  const TensorShape view{8, 8, 16};
  const auto slices = kSplitInFour.map_slices(source, view, slice3({3, 6}, {2, 4}, {0, 16}));
  ASSERT_TRUE(slices.has_value());
  ASSERT_EQ(slices->size(), 3u);
  const TensorRegion expected[] = {slice3({0, 1}, {2, 4}, {48, 64}),
                                   slice3({1, 2}, {2, 4}, {0, 16}),
                                   slice3({1, 2}, {2, 4}, {16, 32})};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*slices)[i].destination.extents[0].start, 3 + i);
    EXPECT_EQ((*slices)[i].source, expected[i]);
  }
  EXPECT_EQ(kSplitInFour.map_slices(source, view, TensorRegion{}), std::nullopt);
  EXPECT_EQ(kSplitInFour.map_slices(source, view, slice3({7, 9}, {0, 8}, {0, 16})), std::nullopt);
}

// A view [B * 4, R, C / 4] shows columns (o mod 4) * C / 4 + c of leading index o / 4.
std::vector<uint32_t> split_in_four_source(const std::vector<uint32_t>& view,
                                           uint32_t view_columns) {
  return {view[0] / 4, view[1], view[0] % 4 * view_columns + view[2]};
}

TEST(PlanViewConversion, MovesEveryViewElementFromItsSource) {
  const AxisTiling leading_in_two(TensorAxis::FromStart(0), 2, 1, Padding::Zero);
  const AxisTiling columns_in_two =
      AxisTiling(TensorAxis::FromEnd(1), 2, 8, Padding::Zero).with_shard_padding_multiple(16);
  const AxisTiling rows_padded =
      AxisTiling(TensorAxis::FromEnd(2), 1, 1, Padding::Zero).with_shard_padding_multiple(16);
  struct Case {
    Precision precision;
    Layout source;
    Layout view;
    ConversionStrategy strategy;
  };
  const Case cases[] = {
      {Precision::F16, layout_of(StorageOrder::Linear, TensorTiling{2, 1, {columns_in_two}}),
       layout_of(StorageOrder::Linear, TensorTiling{2, 1, {leading_in_two}}),
       ConversionStrategy::DirectRetile},
      {Precision::F16,
       layout_of(StorageOrder::Native(NativeKernelOrder::Output),
                 TensorTiling{2, 1, {rows_padded, columns_in_two}}),
       layout_of(StorageOrder::Linear, TensorTiling{4, 2, {leading_in_two}}),
       ConversionStrategy::DirectLogical},
      {Precision::F16, layout_of(StorageOrder::Linear, TensorTiling::replicated(2)),
       layout_of(StorageOrder::Native(NativeKernelOrder::TransposedLeft),
                 TensorTiling{2, 1, {leading_in_two, rows_padded}}),
       ConversionStrategy::StageLogicalThenTransform},
  };
  const TensorShape source_shape{2, 12, 40};
  const TensorShape view_shape{8, 12, 10};
  for (const Case& c : cases) {
    const TensorType source{source_shape, c.precision, c.source};
    const TensorType view{view_shape, c.precision, c.view};
    const auto plan = plan_view_conversion(source, view, kSplitInFour);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->strategy, c.strategy);
    EXPECT_TRUE(simulate(
        conversion_between(source_shape, view_shape, c.precision, c.source, c.view, c.strategy),
        plan->mappings,
        [](const std::vector<uint32_t>& at) { return split_in_four_source(at, 10); }))
        << fmt::format("{}", c.strategy);
  }

  // A view shape the transform cannot make of the source has no plan.
  const TensorType source{source_shape, Precision::F16, cases[0].source};
  const TensorType wrong{TensorShape{8, 12, 5}, Precision::F16, cases[0].view};
  const auto rejected = plan_view_conversion(source, wrong, kSplitInFour);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(is_unsupported(rejected.error()));
}

// A shard no tile can hold is refused before its slices are counted or built: a value of
// millions of rows on one tile, viewed whole, once had every row enumerated for minutes before
// anything refused it. A shard that fills a tile's 586960 bytes exactly still plans.
TEST(PlanViewConversion, RefusesShardsLargerThanATileBeforeSlicingThem) {
  const Layout one_tile = Layout::row_major(TensorTiling::replicated(1));
  const DeferredTransform whole = DeferredTransform::SplitLastAxisIntoLeading{1};
  struct Case {
    const char* name;
    TensorShape shape;
    bool plans;
  };
  const Case cases[] = {
      {"2740691 rows", TensorShape{2740691, 4, 1}, false},
      {"a tile's memory", TensorShape{1, 73370, 4}, true},
      {"one row more", TensorShape{1, 73371, 4}, false},
  };
  for (const Case& c : cases) {
    const TensorType value{c.shape, Precision::F16, one_tile};
    const auto plan = plan_view_conversion(value, value, whole);
    if (c.plans) {
      ASSERT_TRUE(plan.has_value()) << c.name << ": " << debug_text(plan.error());
      EXPECT_EQ(plan->mappings.size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(plan.has_value()) << c.name << ": " << plan->mappings.size() << " mappings";
      EXPECT_TRUE(is_storage_overflow(plan.error())) << c.name << ": " << debug_text(plan.error());
    }
  }
}

// A view is held to the same mapping bound as a plain conversion, before any mapping is planned.
TEST(PlanViewConversion, RefusesViewsNeedingMoreMappingsThanTheBound) {
  const Layout one_tile = Layout::row_major(TensorTiling::replicated(1));
  const AxisTiling row_parts(TensorAxis::FromEnd(2), 65535, 1, Padding::Reject);
  const AxisTiling leading_parts(TensorAxis::FromEnd(3), 68, 1, Padding::Reject);
  struct Case {
    const char* name;
    TensorShape source_shape;
    Layout source;
    Layout view;
    std::function<bool(const ConversionGeometryError&)> expected;
  };
  const Case cases[] = {
      // Each of the 68 view slices, one per tile, reads all 65535 row parts: 4456380 mappings.
      {"axis-owned rows", TensorShape{17, 65535, 8},
       Layout::row_major(TensorTiling{65535, 1, {row_parts}}),
       Layout::row_major(TensorTiling{68, 1, {leading_parts}}), is_overflow},
      // One shard on each side, but 2^23 view slices: each would be built before the count. A
      // shard of one slice per mapping the bound allows is larger than a tile, and refused as
      // such before the slices are counted.
      {"more slices than mappings", TensorShape{uint32_t{1} << 21, 1, 8}, one_tile, one_tile,
       is_storage_overflow},
  };
  for (const Case& c : cases) {
    const TensorShape view_shape{c.source_shape[0] * 4, c.source_shape[1], 2};
    const auto plan =
        plan_view_conversion(TensorType{c.source_shape, Precision::F16, c.source},
                             TensorType{view_shape, Precision::F16, c.view}, kSplitInFour);
    ASSERT_FALSE(plan.has_value()) << c.name << ": " << plan->mappings.size() << " mappings";
    EXPECT_TRUE(c.expected(plan.error())) << c.name << ": " << debug_text(plan.error());
  }
}

// The pieces each tile packs and receives for the staged mappings of a planned view conversion:
// what lowering makes staging buffers for, counted from the plan itself.
std::vector<TilePieces> staged_pieces_of_plan(const TensorType& source, const TensorType& view,
                                              const DeferredTransform& transform) {
  const auto planned = plan_view_conversion(source, view, transform);
  EXPECT_TRUE(planned.has_value()) << planned.error().message();
  if (!planned)
    return {};
  const ShardTable sources = source.format.layout.resolve(source.shape)->shard_table();
  const ShardTable destinations = view.format.layout.resolve(view.shape)->shard_table();
  std::vector<TilePieces> tiles;
  const auto on_tile = [&](std::size_t tile) -> TilePieces& {
    if (tile >= tiles.size())
      tiles.resize(tile + 1);
    return tiles[tile];
  };
  std::set<std::pair<uint32_t, TensorRegion>> packed;
  for (const ConversionMapping& mapping : planned->mappings) {
    if (mapping.is_direct())
      continue;
    const uint64_t bytes =
        mapping.source_region.logical_elements() * source.format.precision.bytes();
    TilePieces& receiver = on_tile(destinations.tiles[mapping.destination_shard]);
    ++receiver.received_pieces;
    receiver.received_bytes += bytes;
    if (!packed.emplace(mapping.source_shard, mapping.source_region).second)
      continue;
    TilePieces& sender = on_tile(sources.tiles[mapping.source_shard]);
    ++sender.sent_pieces;
    sender.sent_bytes += bytes;
  }
  // A tile that takes part only with direct copies counts nothing, as in the bound.
  while (!tiles.empty() && tiles.back() == TilePieces{})
    tiles.pop_back();
  return tiles;
}

// The staging a head split's estimate counts is told from the layouts without planning a copy;
// it must be what the planned conversion stages, piece for piece: the pieces a slice reads from
// the shards of its source whose storages let no copy move them directly (a part of a block, an
// exchange of single F16 elements), none where every piece goes directly.
TEST(StagedViewPieces, AreThePiecesThePlannedConversionStages) {
  struct Case {
    const char* name;
    std::vector<uint32_t> shape;
    Precision precision;
    Layout from;
    Layout to;
    uint32_t heads;
  };
  const Case cases[] = {
      {"one row of a key panel, one head, 1 tile",
       {1, 1, 16},
       Precision::F16,
       Layout::attention_key(1, 1),
       Layout::attention_key(1, 1),
       1},
      {"key-value panels of 3 heads, one head",
       {2, 9, 64},
       Precision::F16,
       Layout::attention_block_major_key_value(3, 2),
       Layout::attention_block_major_key_value(2, 1),
       1},
      {"left panels into two query heads",
       {1, 4, 16},
       Precision::F16,
       Layout::mpu_left(16, 2),
       Layout::attention_query(2, 1),
       2},
      {"F32 left panels into two key heads",
       {3, 17, 8},
       Precision::F32,
       Layout::mpu_left(64, 3),
       Layout::attention_key(6, 1),
       2},
      {"rows into two row-major heads",
       {1, 8, 16},
       Precision::F16,
       Layout::row_sharded(2),
       Layout::attention_output(2, 1),
       2},
      {"whole key-value blocks, one head",
       {1, 128, 64},
       Precision::F16,
       Layout::attention_block_major_key_value(1, 2),
       Layout::attention_block_major_key_value(1, 2),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorType source(TensorShape(c.shape), c.precision, c.from);
    std::vector<uint32_t> view_shape = c.shape;
    view_shape[0] *= c.heads;
    view_shape[2] /= c.heads;
    const TensorType view(TensorShape(view_shape), c.precision, c.to);
    const DeferredTransform transform{DeferredTransform::SplitLastAxisIntoLeading{c.heads}};
    std::vector<TilePieces> bound = staged_view_pieces_per_tile(source, view, transform);
    while (!bound.empty() && bound.back() == TilePieces{})
      bound.pop_back();
    EXPECT_EQ(bound, staged_pieces_of_plan(source, view, transform)) << debug_text(bound);
  }
}

}  // namespace
}  // namespace vyx::codegen::conversion
