// Randomized checks of tile-level lowering: the shard geometry lowering rests on (how tensors
// are cut into per-tile regions under padding groups, block tilings and linear grains, which
// padding two regions share, how the operand and output grids of a matrix product line up tile
// by tile, and how a padded matrix-unit operand is cut into word-aligned micro-panel pieces),
// how the lowering state binds planned values to tiles, and what lowering makes of planned
// graphs: point-wise operations run on the tiles that hold their output, with broadcast operands
// exchanged only where they lie elsewhere, conversions streamed to matrix products are gathered
// slice by slice by their consumer, a deferred head split resolves any region of one head into
// pieces of its source, every kernel of an element-wise schedule reads and writes only its own
// tile and passes kernel-run validation (also when an addend is first gathered from another
// tile), and counted repeats stay one loop per tile whose carried value is updated in place.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/config.h"
#include "vyx/codegen/conversion.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/codegen/cost/vyx21_cost_model.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"
#include "vyx/codegen/kernel/abi.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/check_helpers.h"
#include "vyx/codegen/low/check_lowering.h"
#include "vyx/codegen/low/deferred/micro_panels.h"
#include "vyx/codegen/low/lower.h"
#include "vyx/codegen/low/shards/staging.h"
#include "vyx/codegen/low/state.h"
#include "vyx/codegen/mid/check_helpers.h"
#include "vyx/codegen/mid/lower.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/checked.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/random.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::low::tests {

using vyx::checks::require;

namespace {

// The product of two check quantities; an overflow fails the check.
uint64_t product(uint64_t a, uint64_t b) {
  // A wrapped product could equal a wrong size by accident, so overflow ends the check instead.
  const auto result = checked_mul_u64(a, b);
  VYX_ASSERT(result.has_value(), "check arithmetic overflows 64 bits");
  return *result;
}

// A whole-tensor shard of `region` on tile 0, as the storage functions take it.
LowShard staging_shard(const TensorType& tensor_type, const TensorRegion& region) {
  // The id keeps its default because the shard is only measured, never entered in a shard list or
  // looked up.
  return LowShard{LowShardId{}, 0, tensor_type, region, ShardDefinition::Staging{}, {}};
}

}  // namespace

// Cuts the [m, k] left operand, the [k, n] right operand and the [m, n] output of one product over
// the same a × b grid and compares entry i of the three shard lists. Left must carry exactly the
// output's rows and right exactly its columns, in both grid orders; otherwise a tile would hold
// operand parts that do not belong to the output part it computes.
VYX_CHECK(randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads) {
  // The generator starts from a constant word, so a case index in a failure message stands for the
  // same draws on the next run. Adding, removing or reordering a draw changes the later cases.
  Rng random(seed_from_word("grid_ord"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    // Exponents 1 to 3 give grid sides of 2, 4 or 8. The pairing at the end needs even sides: with
    // a side of 3, tiles 2 and 3 would fall into different rows or columns of the grid.
    const auto a = power_of_two<uint16_t>(random, 1, 3);
    const auto b = power_of_two<uint16_t>(random, 1, 3);
    const auto tiles = static_cast<uint16_t>(a * b);
    // Rows are a multiple of a, and columns a multiple of b × 64, so the grid divides evenly. With
    // a = 2 and a draw of 3 there are 6 rows, 3 for each row part.
    const uint32_t m = a * random.inclusive<uint32_t>(1, 8);
    const uint32_t n = b * 64 * random.inclusive<uint32_t>(1, 3);
    const uint32_t k = 64 * random.inclusive<uint32_t>(1, 4);

    for (const GridOrder order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
      const auto left =
          require(shard_extents(TensorType({m, k}, Precision::F16,
                                           Layout::mpu_left_grid(64, tiles, a, b, order))),
                  "left operand shards");
      const auto right = require(
          shard_extents(TensorType({k, n}, Precision::F16,
                                   Layout::block_major_matrix_grid(64, 64, tiles, a, b, order))),
          "right operand shards");
      const auto output =
          require(shard_extents(TensorType(
                      {m, n}, Precision::F16,
                      Layout::mpu_output_grid(GemmOrientation::Normal, 64, tiles, a, b, order))),
                  "output shards");
      // The loop below indexes the first `tiles` entries of all three lists, so shorter lists have
      // to stop the check here.
      ASSERT_GE(left.size(), tiles) << fmt::format("case {}", case_index);
      ASSERT_GE(right.size(), tiles) << fmt::format("case {}", case_index);
      ASSERT_GE(output.size(), tiles) << fmt::format("case {}", case_index);

      // Tiles 2j and 2j + 1 share the output rows when columns vary fastest, the output
      // columns when rows do, and so one operand payload.
      const std::size_t paired_axis = order == GridOrder::ColumnsFast ? 0 : 1;
      for (std::size_t i = 0; i < tiles; ++i) {
        ASSERT_EQ(left[i].extents[0], output[i].extents[0]) << fmt::format("case {}", case_index);
        ASSERT_EQ(right[i].extents[1], output[i].extents[1]) << fmt::format("case {}", case_index);
        // Since `tiles` is even, the last even i is tiles - 2 and output[i + 1] stays within the
        // size asserted above.
        if (i % 2 == 0) {
          ASSERT_EQ(output[i].extents[paired_axis], output[i + 1].extents[paired_axis])
              << fmt::format("case {}", case_index);
        }
      }
    }
  }
}

// Rebuilds the flat row-major index of each element from the shard extents and counts the visits.
// One visit per element shows that the shards neither overlap nor leave gaps; the per-tile totals
// then show that tiles hold whole grains and differ by at most one.
VYX_CHECK(randomized_linear_shards_cover_flat_storage_once_in_balanced_grains) {
  Rng random(seed_from_word("flat_shd"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto rank = random.inclusive<uint32_t>(2, 4);
    const auto grain = power_of_two<uint32_t>(random, 1, 5);
    std::vector<uint32_t> dims;
    for (uint32_t d = 0; d + 1 < rank; ++d)
      dims.push_back(random.inclusive<uint32_t>(1, 5));
    // The last dimension is a whole number of grains, and so is the total. Otherwise some tile
    // would have to hold a partial grain and the remainder test below could not hold.
    dims.push_back(grain * random.inclusive<uint32_t>(1, 8));
    uint64_t total = 1;
    for (const uint32_t dim : dims)
      total = product(total, dim);
    // Enough grains exist for each tile to get one: dimensions {3, 2, 16} with grain 8 have 96
    // elements, so at most 12 tiles are drawn. The cap of 64 also keeps the cast to 16 bits
    // lossless.
    const auto most_tiles = static_cast<uint16_t>(std::min<uint64_t>(total / grain, 64));
    const uint16_t tiles = random.inclusive<uint16_t>(1, most_tiles);
    const TensorType tensor_type(dims, Precision::F16, Layout::logical_linear(tiles, grain));

    const auto shards = require(shard_extents(tensor_type), "linear shards");
    const uint32_t last_dim = dims.back();
    std::vector<uint8_t> counters(static_cast<std::size_t>(total), 0);
    std::vector<uint64_t> tile_elements(tiles, 0);
    for (const ResolvedShard& shard : shards) {
      ASSERT_EQ(shard.extents.size(), rank) << fmt::format("case {}", case_index);
      ASSERT_LT(shard.tile, tiles) << fmt::format("case {}", case_index);
      // A row segment: unit extent on every leading axis.
      uint64_t base = 0;
      // Folds the leading coordinates into one row number, outermost axis first. In dimensions {3,
      // 2, 16}, the row at (2, 1) becomes 2 × 2 + 1 = 5, and its column 4 is element 5 × 16 + 4 =
      // 84.
      for (std::size_t d = 0; d + 1 < rank; ++d) {
        const ShardExtent& extent = shard.extents[d];
        // A single base serves the whole shard only if the shard lies in one row; a taller one
        // would have its elements counted at the wrong indices.
        ASSERT_EQ(extent.logical_end, extent.start + 1) << fmt::format("case {}", case_index);
        base = product(base, dims[d]) + extent.start;
      }
      const ShardExtent& last = shard.extents[rank - 1];
      for (uint32_t column = last.start; column < last.logical_end; ++column) {
        const uint64_t element = product(base, last_dim) + column;
        ASSERT_LT(element, total) << fmt::format("case {}", case_index);
        ++counters[static_cast<std::size_t>(element)];
        ++tile_elements[shard.tile];
      }
    }
    for (const uint8_t count : counters)
      ASSERT_EQ(count, 1) << fmt::format("case {}", case_index);
    for (const uint64_t count : tile_elements)
      ASSERT_EQ(count % grain, 0u) << fmt::format("case {}", case_index);
    // With 96 elements, grain 8 and 5 tiles there are 12 grains: two tiles hold 3 and three hold
    // 2, which is 24 or 16 elements and a spread of exactly one grain.
    const auto [smallest, largest] = std::ranges::minmax(tile_elements);
    ASSERT_LE(largest - smallest, grain) << fmt::format("case {}", case_index);
  }
}

// Builds a planned graph of one value by hand, so that the tile offset is drawn freely instead of
// chosen by the planner. The expected tiles come from the layout's own shards, shifted by the
// offset, and must match the canonical shards of the lowering state in the same order.
VYX_CHECK(randomized_low_binding_applies_finalized_mid_tile_offsets) {
  Rng random(seed_from_word("bind_off"));
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    const uint16_t tile_count = random.inclusive<uint16_t>(2, 64);
    // The value may be declared on fewer tiles than the program has, so the offset can move it to
    // tiles its layout never mentions.
    const uint16_t declared = random.inclusive<uint16_t>(1, tile_count);
    // At least one row per declared tile leaves no declared tile without data, and 8 is the most
    // rows per tile.
    const uint32_t rows = random.inclusive<uint32_t>(declared, 8u * declared);
    const uint32_t columns = random.inclusive<uint32_t>(1, 128);
    const uint16_t offset = random.half_open<uint16_t>(0, tile_count);

    ComputeGraph graph;
    const ValueId origin = require(graph.host_input("value", {rows, columns}), "host input");
    const TensorType tensor_type({rows, columns}, Precision::F16, Layout::row_sharded(declared));

    const ResolvedLayout resolved =
        require(tensor_type.format.layout.resolve(tensor_type.shape), "layout resolution");
    std::vector<uint16_t> expected;
    // The offset wraps around the program's tile count, not the declared one. With 8 tiles, 4
    // declared and offset 6, tiles 0, 1, 2 and 3 become 6, 7, 0 and 1. The sum is formed in 32
    // bits before the remainder is taken.
    for (const ResolvedShard& shard : resolved.shard_extents())
      expected.push_back(static_cast<uint16_t>((uint32_t{shard.tile} + offset) % tile_count));

    mid::MidGraph planned;
    mid::MidValue value;
    // The id must match the value's position in planned.values, because canonical shards are
    // looked up by value index. Naming itself as allocation root and storage group keeps the value
    // independent of any other storage.
    value.id = MidValueId::from_index(0);
    value.tensor_type = tensor_type;
    value.origin = origin;
    value.allocation_root = value.id;
    value.storage_group = value.id;
    value.tile_offset = offset;
    planned.values.push_back(value);

    const LoweringState state =
        require(LoweringState::create(planned, tile_count, vyx::target::HardwareTarget::Vyx21),
                "lowering state");
    std::vector<uint16_t> actual;
    for (const LowShardId id : state.shards.canonical[0])
      actual.push_back(state.shards.list[id.index()].tile);
    ASSERT_EQ(actual, expected);
  }
}

// An F16 shard of a [rows, 16] tensor on one tile, stored in `order`, with `physical_rows`
// rows stored.
LowShard panel_operand(uint32_t id, uint32_t rows, uint32_t physical_rows, StorageOrder order) {
  Layout layout{std::move(order), TensorTiling::replicated(1), MemoryClass::Standard};
  // The id doubles as the tile, so operands 0 and 1 lie on different tiles. Logical and physical
  // row ends are kept apart: 20 rows stored as 32 give the row extent {0, 0, 20, 32}, in which
  // rows 20 to 31 are padding.
  return LowShard{LowShardId{id},
                  static_cast<uint16_t>(id),
                  TensorType({rows, 16}, Precision::F16, std::move(layout)),
                  TensorRegion{{0, 0, rows, physical_rows}, {1, 0, 16, 16}},
                  ShardDefinition::ExchangeStaging{},
                  {}};
}

// Splits the copy of a matrix-unit operand into a blocked destination of 64 stored rows and adds
// up the bytes of the pieces on both sides. The source pieces must consist of whole words, and
// both totals must include the padding that completes the last panel, but no more of it.
VYX_CHECK(randomized_micro_panel_mappings_carry_word_aligned_row_padding) {
  Rng random(seed_from_word("padded_r"));
  for (uint32_t case_index = 0; case_index < 256; ++case_index) {
    const uint32_t rows = random.inclusive<uint32_t>(1, 64);
    const uint32_t padded_rows = *checked_align_up(rows, 16);
    // The source stores either just the padded rows or all 64, and the amount copied must not
    // depend on which. For 20 rows, padded to 32, both variants have to move 32 × 16 × 2 = 1024
    // bytes.
    const uint32_t physical_rows = random.boolean() ? padded_rows : 64;

    const LowShard source = panel_operand(0, rows, physical_rows,
                                          StorageOrder::Native(NativeKernelOrder::TransposedLeft));
    const LowShard destination =
        panel_operand(1, rows, 64, StorageOrder::Blocked(BlockedOrder::matrix(64, 16)));
    // Both views stop at the last logical row, so the padding rows counted below can only come
    // from the split itself.
    const auto pairs = split_mapping_at_panel_boundaries(
        source, ShardView{source.id, source.extents.logical()}, destination,
        ShardView{destination.id, destination.extents.logical()});
    ASSERT_TRUE(pairs.has_value())
        << fmt::format("case {}, rows {}: {}", case_index, rows, pairs.error().message());

    uint64_t source_bytes = 0;
    uint64_t destination_bytes = 0;
    for (const ViewMapping& pair : *pairs) {
      for (const ByteSpan& span :
           require(view_byte_spans(source, pair.source), "source piece spans")) {
        // Four bytes hold two F16 elements, so a source span may neither start nor end in the
        // middle of such a pair.
        ASSERT_TRUE(span.offset % 4 == 0 && span.bytes % 4 == 0)
            << fmt::format("case {}, rows {}", case_index, rows);
        source_bytes += span.bytes;
      }
      for (const ByteSpan& span :
           require(view_byte_spans(destination, pair.destination), "destination piece spans"))
        destination_bytes += span.bytes;
    }
    // The partial last panel travels whole: the rows up to the next multiple of 16.
    ASSERT_EQ(source_bytes, product(padded_rows, 16) * 2);
    ASSERT_EQ(destination_bytes, source_bytes) << fmt::format("case {}, rows {}", case_index, rows);
  }
}

// Cuts rows and columns at the same time, with replicas, and then looks at each axis alone. Its
// distinct stored ranges must begin at 0, follow one another without gap or overlap, start and end
// on block boundaries and finish at the padded extent.
VYX_CHECK(randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks) {
  Rng random(seed_from_word("shar"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const uint16_t row_parts = random.inclusive<uint16_t>(1, 4);
    const uint16_t column_parts = random.inclusive<uint16_t>(1, 4);
    const uint16_t replicas = random.inclusive<uint16_t>(1, 3);
    const auto row_block = power_of_two<uint32_t>(random, 0, 3);
    const auto column_block = power_of_two<uint32_t>(random, 0, 3);
    const auto tiles = static_cast<uint16_t>(row_parts * column_parts * replicas);

    Layout layout;
    layout.order = StorageOrder::Linear;
    // The tiling lists the column axis first and the row axis second, while shard extents are
    // indexed by tensor axis: 0 for rows, 1 for columns. The table of axes further down follows
    // the extents.
    layout.tiling =
        TensorTiling{tiles,
                     replicas,
                     {AxisTiling(TensorAxis::FromEnd(1), column_parts, column_block, Padding::Zero),
                      AxisTiling(TensorAxis::FromEnd(2), row_parts, row_block, Padding::Zero)}};
    layout.memory_class = MemoryClass::Standard;
    // Each part has at least one whole block to take, and the extra draw usually leaves the extent
    // unaligned. With 3 row parts of block 4 and a draw of 5 there are 17 rows, which need padding
    // to end on a block.
    const uint32_t rows = row_parts * row_block + random.inclusive<uint32_t>(0, 65);
    const uint32_t columns = column_parts * column_block + random.inclusive<uint32_t>(0, 65);
    const TensorType tensor_type({rows, columns}, Precision::F16, layout);
    const TensorShape padded =
        require(layout.resolve(tensor_type.shape), "layout resolution").padded_shape();

    const auto shards = require(shard_extents(tensor_type), "multi-axis shards");
    ASSERT_EQ(shards.size(), tiles) << fmt::format("case {}", case_index);

    const std::pair<std::size_t, std::pair<uint16_t, uint32_t>> axes[] = {
        {0, {row_parts, row_block}}, {1, {column_parts, column_block}}};
    for (const auto& [axis, split] : axes) {
      const auto [parts, block] = split;
      std::set<std::pair<uint32_t, uint32_t>> ranges;
      // The set drops ranges repeated by replicas and by the parts of the other axis, and sorts
      // the rest by start for the walk below. With 2 row parts, 3 column parts and 2 replicas, 12
      // shards leave 2 row ranges and 3 column ranges.
      for (const ResolvedShard& shard : shards)
        ranges.emplace(shard.extents[axis].start, shard.extents[axis].physical_end);
      ASSERT_EQ(ranges.size(), parts) << fmt::format("case {}", case_index);
      uint32_t cursor = 0;
      for (const auto& [start, physical_end] : ranges) {
        ASSERT_EQ(start, cursor) << fmt::format("case {}", case_index);
        ASSERT_EQ(start % block, 0u) << fmt::format("case {}", case_index);
        ASSERT_EQ(physical_end % block, 0u) << fmt::format("case {}", case_index);
        // The walk goes by stored ends, so that padding counts as covered and the last range can
        // reach the padded extent.
        cursor = physical_end;
      }
      ASSERT_EQ(cursor, padded[axis]) << fmt::format("case {}", case_index);
    }
  }
}

// A padded group stores indices that are also the first logical indices of the next group. The
// intersection has to keep padding shared by two regions of one group, but must not mistake the
// overlap with a neighbour for shared data.
VYX_CHECK(randomized_padded_intersections_do_not_claim_adjacent_groups) {
  Rng random(seed_from_word("pd_inter"));
  for (uint32_t case_index = 0; case_index < 256; ++case_index) {
    const uint32_t extent = random.inclusive<uint32_t>(1, 127);
    const uint32_t padding = random.inclusive<uint32_t>(1, 31);
    const uint32_t group = random.inclusive<uint32_t>(0, 30);
    const uint32_t start = group * extent;

    // The start counts logical indices only and skips no padding. With extent 10, padding 3 and
    // group 2 the extent is {0, 20, 30, 33}.
    const ShardExtent padded{0, start, start + extent, start + extent + padding};
    const std::vector<ShardExtent> group_region = {padded};
    ASSERT_EQ(intersect_extents_with_shared_padding(group_region, group_region),
              TensorRegion(group_region))
        << fmt::format("case {}", case_index);

    // The next group starts where this one's logical range ends, inside its padding.
    const std::vector<ShardExtent> next = {
        {0, start + extent, start + 2 * extent, start + 2 * extent + padding}};
    // In that example the next group is {0, 30, 40, 43}. The stored ranges meet at indices 30 to
    // 32, but the logical ranges share nothing, so the result has to be empty, not a region made
    // of padding alone.
    ASSERT_EQ(intersect_extents_with_shared_padding(group_region, next), std::nullopt)
        << fmt::format("case {}", case_index);

    // The draw includes both ends: no padding in common, and all of it. When one region stores 3
    // padding indices and the other 1, only 1 is common, so an extent with logical end 30 has to
    // end at 31.
    const uint32_t shared = random.inclusive<uint32_t>(0, padding);
    ShardExtent trimmed = padded;
    trimmed.physical_end = trimmed.logical_end + shared;
    const auto kept = intersect_extents_with_shared_padding(group_region, std::vector{trimmed});
    ASSERT_TRUE(kept.has_value()) << fmt::format("case {}", case_index);
    ASSERT_EQ(kept->size(), 1u) << fmt::format("case {}", case_index);
    ASSERT_EQ((*kept)[0].physical_end, padded.logical_end + shared)
        << fmt::format("case {}", case_index);
  }
}

// Pads each of several groups on one axis separately to whole blocks and splits each group over
// the same number of partitions. Logical columns must run on from group to group without a gap,
// the stored widths of a group must add up to its padded extent, and the planner's size formulas
// must agree with the resulting shards.
VYX_CHECK(randomized_partition_padding_preserves_logical_groups) {
  Rng random(seed_from_word("group_pd"));
  for (uint32_t case_index = 0; case_index < 256; ++case_index) {
    const uint16_t groups = random.inclusive<uint16_t>(1, 16);
    const uint32_t extent = random.inclusive<uint32_t>(1, 127);
    const uint32_t rows = random.inclusive<uint32_t>(1, 16);
    const auto block = power_of_two<uint32_t>(random, 1, 4);
    const uint32_t padded = *checked_align_up(extent, block);
    const uint32_t blocks = padded / block;
    // No partition is left without a block, and the cap of 8 bounds the tile count at 128. For
    // example, 21 columns in blocks of 8 pad to 24, which is 3 blocks, so a group is cut into at
    // most 3 partitions.
    const auto per_group =
        random.inclusive<uint16_t>(1, static_cast<uint16_t>(std::min(blocks, 8u)));
    const auto partitions = static_cast<uint16_t>(groups * per_group);

    Layout layout;
    layout.order = StorageOrder::Linear;
    layout.tiling =
        TensorTiling{partitions,
                     1,
                     {AxisTiling(TensorAxis::FromEnd(1), partitions, block, Padding::Zero)
                          .with_padding_groups(groups)}};
    layout.memory_class = MemoryClass::Standard;
    const TensorType tensor_type({rows, extent * groups}, Precision::F16, layout);

    const auto shards = require(shard_extents(tensor_type), "padded group shards");
    ASSERT_EQ(shards.size(), partitions) << fmt::format("case {}", case_index);

    for (uint32_t group = 0; group < groups; ++group) {
      // Group starts leave out the padding of earlier groups: with 21 columns per group, group 2
      // starts at logical column 42, not at 48.
      const uint32_t group_start = group * extent;
      uint32_t cursor = group_start;
      uint64_t physical = 0;
      for (uint32_t part = 0; part < per_group; ++part) {
        // Relies on shards arriving in column order, group after group, so that the shards of a
        // group are neighbours in the list.
        const TensorRegion& region = shards[group * per_group + part].extents;
        const ShardExtent& columns = region[1];
        ASSERT_EQ(columns.start, cursor) << fmt::format("case {}", case_index);
        ASSERT_LE(columns.logical_end, group_start + extent) << fmt::format("case {}", case_index);
        // The cursor follows logical ends while `physical` adds up stored widths. At the end of a
        // group the first must have advanced by the extent, 21 in the example, and the second must
        // have reached 24.
        cursor = columns.logical_end;
        const uint32_t width = columns.physical_length().value();
        physical += width;
        // Storage is charged for stored columns: a part of 4 rows whose 8 columns include 3 of
        // padding still takes 4 × 8 × 2 = 64 bytes.
        const uint32_t bytes =
            require(shard_storage_bytes(staging_shard(tensor_type, region)), "shard storage bytes");
        ASSERT_EQ(bytes, product(rows, width) * 2) << fmt::format("case {}", case_index);
      }
      ASSERT_EQ(cursor, group_start + extent) << fmt::format("case {}", case_index);
      ASSERT_EQ(physical, padded) << fmt::format("case {}", case_index);
    }

    // The cost side works from shape and layout alone, so it is held to the totals the shards
    // gave. For 4 rows, 3 groups and 24 padded columns that is 4 × 3 × 24 = 288 elements.
    ASSERT_EQ(cost::resources::physical_elements(tensor_type.shape, layout),
              product(product(rows, groups), padded))
        << fmt::format("case {}", case_index);
    // The largest shard has the rounded-up share of a group's blocks. Three blocks over 2
    // partitions make 2 blocks, so 4 rows take 4 × 2 × 8 × 2 = 128 bytes.
    ASSERT_EQ(cost::resources::maximum_shard_bytes(tensor_type),
              product(product(rows, div_ceil<uint32_t>(blocks, per_group)), block) * 2)
        << fmt::format("case {}", case_index);
  }
}

// Runs a GELU on fewer rows than tiles and counts the kernel runs of the whole program. Tiles
// without a row must get no run at all, since a kernel started there would have an empty output.
VYX_CHECK(randomized_pointwise_dispatch_skips_empty_output_shards) {
  Rng random(seed_from_word("empt"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const uint16_t tiles = random.inclusive<uint16_t>(2, 32);
    // Fewer rows than tiles, so some tiles hold no row of the output.
    const uint32_t rows = random.half_open<uint32_t>(1, tiles);
    // An even column count makes each F16 row a whole number of 4-byte words.
    const uint32_t columns = 2 * random.inclusive<uint32_t>(1, 32);

    ComputeGraph graph;
    const ValueId input = require(graph.host_input("input", {rows, columns}), "input");
    const ValueId gelu = require(graph.gelu(input), "gelu");
    require(graph.set_outputs({gelu}), "outputs");
    // The planner is held to this one tile count; if it could pick fewer tiles, there might be no
    // empty output shard left to test.
    const LowProgram program =
        lowered_program(graph, single_count_config(tiles).with_input(input, format(tiles)));

    std::vector<const KernelRun*> runs;
    for (const TileWorkList& list : program.tiles) {
      const std::vector<const KernelRun*> tile_runs = kernel_runs_of(program, list);
      runs.insert(runs.end(), tile_runs.begin(), tile_runs.end());
    }
    // With fewer rows than tiles, each row lies on a tile of its own, so 5 rows on 8 tiles must
    // give exactly 5 runs over all work lists.
    ASSERT_EQ(runs.size(), rows) << fmt::format("random case {}", case_index);
    for (const KernelRun* run : runs) {
      for (const ShardExtent& extent : run->output.extents)
        ASSERT_LT(extent.start, extent.physical_end);
    }
  }
}

// Adds a bias of one row to a tensor that is spread over all tiles. The bias row has to be
// exchanged to the tiles that lack it, and each addition must then read it from a shard on its own
// tile.
VYX_CHECK(randomized_broadcast_adds_schedule_remote_singleton_views) {
  Rng random(seed_from_word("brdc"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    // At least 2 tiles are drawn, because on a single tile the bias would already be in place and
    // no exchange could be expected.
    const auto tiles = power_of_two<uint16_t>(random, 1, 3);
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 8);
    const uint32_t columns = 16 * random.inclusive<uint32_t>(1, 8);

    ComputeGraph graph;
    const ValueId bias = require(graph.host_input("bias", {1, columns}), "bias");
    const ValueId tensor = require(graph.host_input("tensor", {rows, columns}), "tensor");
    const ValueId sum = require(graph.add(bias, tensor), "add");
    require(graph.set_outputs({sum}), "outputs");
    // The addition has no device kernel yet.
    const PipelineConfig config = mid::tests::planning_any_kernel(PipelineConfig(tiles))
                                      .with_input(bias, format(tiles))
                                      .with_input(tensor, format(tiles));
    const LowProgram program = lowered_program(graph, config);

    // The one bias row lies on one tile; the others receive it.
    ASSERT_TRUE(std::ranges::any_of(program.exchange_phases, [](const ExchangePhase& phase) {
      return phase.provenance.reason.is<WorkReason::OperatorInputs>();
    })) << fmt::format("case {}", case_index);
    // The row count is a multiple of the tile count, so each tile has output rows and must run an
    // addition.
    for (const TileWorkList& list : program.tiles) {
      const std::vector<const KernelRun*> runs = kernel_runs_of(program, list);
      const auto add = std::ranges::find_if(runs, [](const KernelRun* run) {
        return run->kernel().is<kernel::TileKernelSpec::Add>();
      });
      ASSERT_NE(add, runs.end()) << fmt::format("case {}: tile {} adds nothing", case_index,
                                                list.tile);
      ASSERT_FALSE((*add)->inputs.empty());
      ASSERT_FALSE((*add)->inputs[0].views.empty());
      // The bias is the first operand of the addition, hence inputs[0]. A tile that computes rows
      // 6 and 7 still reads bias row 0, so its view has to end at 1 rather than follow the output
      // rows.
      const ShardView& bias_view = (*add)->inputs[0].views[0];
      ASSERT_FALSE(bias_view.extents.empty());
      ASSERT_EQ(bias_view.extents[0].logical_end, 1u);
      ASSERT_EQ(tile_of(program, bias_view.shard), list.tile);
    }
  }
}

// Splits the input of a GELU along rows and columns together. Each output element depends only on
// the same input element, so the operation can run where the data lies and the program should
// contain neither exchange phases nor storage reserved for them.
VYX_CHECK(randomized_multiaxis_pointwise_layouts_need_no_exchange_staging) {
  Rng random(seed_from_word("directre"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto a = power_of_two<uint16_t>(random, 0, 3);
    const auto b = power_of_two<uint16_t>(random, 0, 3);
    const auto tiles = static_cast<uint16_t>(a * b);
    // Both grid sides are powers of two, so the larger is a multiple of the smaller and either
    // side divides m. With a = 2 and b = 8, m is 8: 8 rows give 4 per part, and 32 columns give 4
    // per part, so neither axis needs padding.
    const uint32_t m = std::max(a, b);
    const uint32_t rows = m * random.inclusive<uint32_t>(1, 4);
    const uint32_t columns = m * random.inclusive<uint32_t>(1, 4) * 4;

    // Rows in a partitions of single rows, columns in b partitions of blocks of 4.
    Layout layout;
    layout.order = StorageOrder::Linear;
    layout.tiling = TensorTiling{tiles,
                                 1,
                                 {AxisTiling(TensorAxis::FromEnd(2), a, 1, Padding::Reject),
                                  AxisTiling(TensorAxis::FromEnd(1), b, 4, Padding::Reject)}};
    layout.memory_class = MemoryClass::Standard;

    ComputeGraph graph;
    const ValueId input = require(graph.host_input("input", {rows, columns}), "input");
    const ValueId gelu = require(graph.gelu(input), "gelu");
    require(graph.set_outputs({gelu}), "outputs");
    const LowProgram program = lowered_program(
        graph, single_count_config(tiles).with_input(input, TensorFormat{Precision::F16, layout}));

    ASSERT_TRUE(program.exchange_phases.empty()) << fmt::format("case {}", case_index);
    // Looked for separately from the phases, since an exchange buffer could be declared even if no
    // phase filled it.
    ASSERT_TRUE(std::ranges::none_of(program.shards, [](const LowShard& shard) {
      return shard.definition.is<ShardDefinition::ExchangeStaging>();
    })) << fmt::format("case {}", case_index);
    // Copies within a tile are allowed here; they may change the storage order but must not stand
    // in for an exchange.
    for (const LocalCopy& copy : program.local_copies)
      ASSERT_EQ(tile_of(program, copy.source), tile_of(program, copy.destination));
  }
}

// Feeds a GELU from the matrix unit's output order, so that lowering may have to reorder data
// before the kernel can read it. Any such reordering has to happen inside the tile: no exchange
// phase may appear, and kernels must find operand and result at home.
VYX_CHECK(randomized_tile_local_gelu_reorders_without_exchange) {
  Rng random(seed_from_word("gelu"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto a = power_of_two<uint16_t>(random, 0, 3);
    const auto b = power_of_two<uint16_t>(random, 0, 3);
    const auto tiles = static_cast<uint16_t>(a * b);
    const uint32_t rows = a * random.inclusive<uint32_t>(1, 8);
    const uint32_t columns = b * 64 * random.inclusive<uint32_t>(1, 4);

    ComputeGraph graph;
    const ValueId input = require(graph.host_input("input", {rows, columns}), "input");
    const ValueId gelu = require(graph.gelu(input), "gelu");
    require(graph.set_outputs({gelu}), "outputs");
    // The matrix unit's output order, each row partition held by b replicas: whatever order
    // the GELU is planned in, every tile holds the rows it computes.
    const TensorFormat held{Precision::F16, Layout::mpu_output_replicated_grid(tiles, a, b)};
    const LowProgram program =
        lowered_program(graph, single_count_config(tiles).with_input(input, held));

    ASSERT_TRUE(program.exchange_phases.empty()) << fmt::format("random case {}", case_index);
    for (const TileWorkList& list : program.tiles) {
      // Goes over all kernels in the tile's list, not just the GELU, so a rearrangement kernel
      // placed before it is held to the same rule.
      for (const KernelRun* run : kernel_runs_of(program, list)) {
        ASSERT_FALSE(run->inputs.empty());
        ASSERT_FALSE(run->inputs[0].views.empty());
        ASSERT_EQ(tile_of(program, run->inputs[0].views[0].shard), list.tile);
        ASSERT_EQ(tile_of(program, run->output.shard), list.tile);
      }
    }
  }
}

// Takes a planned head split, records its result as a deferred view of the source shards and asks
// for a random rectangle inside one head. The returned mappings must cover as many elements as the
// rectangle has, and each must pair a source piece with the matching place in the destination
// buffer.
VYX_CHECK(randomized_deferred_views_materialize_arbitrary_regions) {
  Rng random(seed_from_word("view_reg"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const uint32_t batch = random.inclusive<uint32_t>(1, 4);
    const uint32_t heads = random.inclusive<uint32_t>(2, 6);
    const uint32_t rows = 64 * random.inclusive<uint32_t>(1, 2);
    const uint32_t width = 16 * random.inclusive<uint32_t>(1, 2);
    // One tile for each matrix of the split result, [batch × heads, rows, width]. That is at most
    // 4 × 6 = 24, so the narrowing succeeds for the ranges drawn here.
    const auto tiles = checked_narrow_u16(uint64_t{batch} * heads);
    VYX_ASSERT(tiles.has_value(), "the tile count does not fit in 16 bits");

    ComputeGraph graph;
    const ValueId input = require(graph.host_input("input", {batch, rows, heads * width}), "input");
    const ValueId split = require(graph.split_heads(input, heads), "split_heads");
    require(graph.set_outputs({split}), "outputs");
    const PipelineConfig config =
        PipelineConfig(*tiles).with_automatic_input(input, Precision::F16);
    const mid::MidGraph planned =
        require(mid::lower(graph, config, cost::Vyx21CostModel{}), "planning");

    // A conversion whose copy plan is missing cannot be lowered, deferred or not.
    mid::MidGraph without_plan = planned;
    const auto convert =
        std::ranges::find_if(without_plan.operations, [](const mid::MidOperation& operation) {
          return operation.kind.is<mid::MidOperationKind::Convert>();
        });
    ASSERT_NE(convert, without_plan.operations.end()) << fmt::format("case {}", case_index);
    // Only the copy loses its mappings; `planned` stays intact for the rest of the check.
    convert->kind.get_if<mid::MidOperationKind::Convert>()->mappings.reset();
    const auto refused = lower_to_tiles(without_plan, config);
    ASSERT_FALSE(refused.has_value()) << fmt::format("case {}", case_index);
    ASSERT_EQ(refused.error(), LowLoweringError(LowLoweringError::InvalidConversionPlan{}))
        << fmt::format("case {}", case_index);

    // The plan may hold other conversions too, so the step is recognised by the transform it
    // carries, not by its position.
    const auto split_step =
        std::ranges::find_if(planned.operations, [](const mid::MidOperation& operation) {
          const auto* step = operation.kind.get_if<mid::MidOperationKind::Convert>();
          return step != nullptr && step->transform &&
                 std::holds_alternative<conversion::DeferredTransform::SplitLastAxisIntoLeading>(
                     step->transform->value);
        });
    ASSERT_NE(split_step, planned.operations.end()) << fmt::format("case {}", case_index);
    const MidValueId source = split_step->inputs.at(0);
    const MidValueId output = split_step->results.at(0);
    // The state is created directly instead of through lower_to_tiles, because the deferral is
    // entered by hand before any mapping is requested.
    LoweringState state = require(
        LoweringState::create(planned, *tiles, vyx::target::HardwareTarget::Vyx21), "state");
    const std::span<const LowShardId> source_shards =
        require(state.shards.value_shards(source), "source shards");
    // Both dereferences rely on the search above, which accepts only conversions that have a
    // transform.
    const conversion::DeferredTransform& transform =
        *split_step->kind.get_if<mid::MidOperationKind::Convert>()->transform;
    // Replaces any entry the output may already have. The view names the source's shards, so a
    // later request for a region can be answered from them without the split result ever being
    // stored.
    state.deferred.values.insert_or_assign(
        output,
        DeferredValue(DeferredValue::View{
            transform, std::vector<LowShardId>(source_shards.begin(), source_shards.end())}));

    // The leading axis of the result counts the heads of all batches, so a head number runs up to
    // batch × heads - 1.
    const uint32_t head = random.half_open<uint32_t>(0, batch * heads);
    const uint32_t row_start = random.half_open<uint32_t>(0, rows);
    // Starting at row_start + 1 keeps the region from being empty, and row_start < rows keeps that
    // lower bound within range. The columns are drawn the same way.
    const uint32_t row_end = random.inclusive<uint32_t>(row_start + 1, rows);
    const uint32_t column_start = random.half_open<uint32_t>(0, width);
    const uint32_t column_end = random.inclusive<uint32_t>(column_start + 1, width);
    const std::pair<uint32_t, uint32_t> bounds[] = {
        {head, head + 1}, {row_start, row_end}, {column_start, column_end}};
    const auto region = TensorRegion::logical_bounds(bounds);
    ASSERT_TRUE(region.has_value()) << fmt::format("case {}", case_index);
    const auto tile = random.half_open<uint16_t>(0, *tiles);
    // The buffer has exactly the size of the region, with equal logical and stored lengths, and
    // its indices start at 0. It has two axes because the region lies in one head. Its tile is
    // drawn freely, so it need not be a tile that holds the source.
    const LowShardId destination =
        require(push_matrix_buffer(state.shards, tile, row_end - row_start, row_end - row_start,
                                   column_end - column_start, column_end - column_start,
                                   StorageOrder::Linear),
                "destination buffer");

    const auto mappings =
        deferred_region_mappings(state.shards, state.deferred, output, *region, destination);
    ASSERT_TRUE(mappings.has_value())
        << fmt::format("case {}: {}", case_index, debug_text(mappings.error()));
    uint64_t covered = 0;
    for (const ViewMapping& mapping : *mappings)
      covered += logical_elements(mapping.source.extents);
    ASSERT_EQ(covered, region->logical_elements()) << fmt::format("case {}", case_index);
    for (const auto& [from, to] : *mappings) {
      ASSERT_EQ(from.extents.size(), 3u);
      ASSERT_EQ(to.extents.size(), 2u);
      const auto source_elements = checked_narrow_u32(logical_elements(from.extents));
      const auto destination_elements = checked_narrow_u32(logical_elements(to.extents));
      ASSERT_TRUE(source_elements && destination_elements);
      // Translates the source position back into the buffer's coordinates. With 4 heads of width
      // 16, head 6 is head 2 of batch 1 and starts at source column 32; if column_start is 3,
      // source column 35 must land in buffer column 0. The subtractions are unsigned, so a piece
      // that begins before the region wraps to a huge value and fails the comparison.
      const std::array<uint32_t, 4> source_side = {
          from.extents[0].start, from.extents[1].start - row_start,
          from.extents[2].start - (head % heads) * width - column_start, *source_elements};
      const std::array<uint32_t, 4> destination_side = {head / heads, to.extents[0].start,
                                                        to.extents[1].start, *destination_elements};
      ASSERT_EQ(source_side, destination_side) << fmt::format("case {}", case_index);
    }
  }
}

// Plans two matrix products with a GELU between them and streams the conversions to their
// consumers. First it collects from the plan which values are deferred and which operations read
// them, then it checks the lowered program: deferred values get no storage, no phase serves a
// layout change alone, and consumers read gathered data.
VYX_CHECK(randomized_dispatch_streaming_defers_one_use_rearrangements) {
  Rng random(seed_from_word("stream"));
  constexpr uint16_t kTiles = 16;
  for (uint32_t case_index = 0; case_index < 8; ++case_index) {
    const uint32_t batch = random.inclusive<uint32_t>(1, 4);

    ComputeGraph graph;
    const ValueId input = require(graph.host_input("input", {batch, 16, 64}), "input");
    const ValueId up = require(graph.parameter("up", {1, 64, 256}), "up");
    const ValueId down = require(graph.parameter("down", {1, 256, 64}), "down");
    const ValueId hidden = require(graph.gemm(input, up), "up projection");
    const ValueId activated = require(graph.gelu(hidden), "gelu");
    const ValueId output = require(graph.gemm(activated, down), "down projection");
    require(graph.set_outputs({output}), "outputs");
    PipelineConfig config = single_count_config(kTiles)
                                .with_automatic_input(input, Precision::F16)
                                .with_automatic_input(up, Precision::F16)
                                .with_automatic_input(down, Precision::F16);
    // The assertions need at least one streamed conversion, so the decision is not left to the
    // default policy.
    config.conversion_streaming = ConversionStreamingPolicy::Always;
    const mid::MidGraph planned =
        require(mid::lower(graph, config, cost::Vyx21CostModel{}), "planning");

    // The conversions streamed slice by slice to their consumer, and those consumers.
    std::set<MidValueId> deferred;
    for (const mid::MidOperation& operation : planned.operations) {
      const auto conversion = operation.conversion();
      if (conversion && conversion->second == OperandMaterialization::DispatchSlices)
        deferred.insert(operation.results.at(0));
    }
    ASSERT_FALSE(deferred.empty()) << fmt::format("case {}", case_index);
    // Consumers are kept by the graph operation they come from, since that is what the provenance
    // of a kernel run names; planned values can no longer be matched there.
    std::set<OperationId> consumers;
    for (const mid::MidOperation& operation : planned.operations) {
      const bool reads_deferred = std::ranges::any_of(
          operation.inputs, [&](MidValueId input) { return deferred.contains(input); });
      if (reads_deferred && operation.source)
        consumers.insert(*operation.source);
    }

    // Lowers the very plan inspected above. Planning again inside a helper would leave the value
    // and operation ids tied to a different graph object.
    const LowProgram program = require(lower_to_tiles(planned, config), "tile-level lowering");
    for (const KernelRun& run : program.kernel_runs) {
      const auto* gemm = run.kernel().get_if<kernel::TileKernelSpec::Gemm>();
      if (gemm == nullptr)
        continue;
      // A batched product runs once per matrix, unless its output is in a native kernel order.
      const StorageOrder& order =
          program.find_shard(run.output.shard)->tensor_type.format.layout.order;
      const bool native_output =
          order.is_native(NativeKernelOrder::Left) || order.is_native(NativeKernelOrder::Output);
      const std::span<const ShardExtent> extents = run.output.extents.extents;
      // All axes but the last two must have a stored length of 1, so an output of [1, 16, 64]
      // passes and [2, 16, 64] does not. The minimum keeps the end iterator from moving before the
      // beginning when there are fewer than two axes.
      const bool one_matrix = std::all_of(
          extents.begin(), extents.end() - std::min<std::ptrdiff_t>(2, std::ssize(extents)),
          [](const ShardExtent& extent) { return extent.physical_length() == 1u; });
      ASSERT_TRUE(native_output || one_matrix) << fmt::format("case {}", case_index);
    }
    bool gathers_inputs = false;
    // A deferred conversion may not turn into a phase of its own. Its data has to move as part of
    // gathering an operator's inputs, so the first reason must be absent and the second must
    // occur.
    for (const ExchangePhase& phase : program.exchange_phases) {
      ASSERT_NE(phase.provenance.reason, WorkReason(WorkReason::LayoutRearrangement{}))
          << fmt::format("case {}", case_index);
      gathers_inputs |= phase.provenance.reason == WorkReason(WorkReason::OperatorInputs{});
    }
    ASSERT_TRUE(gathers_inputs) << fmt::format("case {}", case_index);

    // Each deferred value still declares a shard on each of the 16 tiles, so 3 such values account
    // for at least 48. The comparison is a lower bound because other shards may be unmaterialized
    // too.
    const auto unmaterialized = std::ranges::count_if(program.shards, [](const LowShard& shard) {
      return shard.definition.is<ShardDefinition::Unmaterialized>();
    });
    ASSERT_GE(static_cast<uint64_t>(unmaterialized), uint64_t{kTiles} * deferred.size())
        << fmt::format("case {}", case_index);

    // Consumers read what the gathers materialised, GEMMs no more than one inner block at once.
    // Runs without inputs (zero fills of padded gather buffers) read nothing.
    for (const KernelRun& run : program.kernel_runs) {
      const std::optional<OperationId>& source = run.provenance().operation;
      if (!source || !consumers.contains(*source) || run.inputs.empty())
        continue;
      ASSERT_FALSE(run.inputs[0].views.empty());
      const ShardView& first = run.inputs[0].views[0];
      // An operand that still pointed at the deferred value would be read from a shard that
      // nothing writes.
      ASSERT_NE(definition_of(program, first.shard),
                ShardDefinition(ShardDefinition::Unmaterialized{}))
          << fmt::format("case {}", case_index);
      if (const auto* gemm = run.kernel().get_if<kernel::TileKernelSpec::Gemm>()) {
        ASSERT_FALSE(first.extents.extents.empty());
        const ShardExtent& last = first.extents.extents.back();
        // The last axis of the left operand is the inner extent of the product. Limiting its
        // stored length shows that the operand arrives one inner block at a time and is not
        // gathered whole.
        ASSERT_LE(last.physical_length().value(), gemm->inner_block)
            << fmt::format("case {}", case_index);
      }
    }
  }
}

namespace {

// Whether a transfer destination's shard owns storage that an exchange may write.
bool owns_exchange_destination_storage(const ShardDefinition& definition) {
  // Alias and WritableAlias shards live in the storage of another shard, and Unmaterialized ones
  // are never written, so none of these may receive a transfer.
  return definition.is<ShardDefinition::Value>() ||
         definition.is<ShardDefinition::ExchangeStaging>() ||
         definition.is<ShardDefinition::LocalCopy>() || definition.is<ShardDefinition::Staging>();
}

// A counted repeat over `count` iterations that carries host input "carried" of `carried_shape`
// and feeds each iteration the next of the parameters "<parameter_name>.{index}" of
// `parameter_shape` (value sequence `sequence_name`); the next carried value is `Step` of the
// carried value and the iteration's parameter. Every input is fixed to `format(tiles)`; the
// repeat's first result is the only output. Planned calling `kernels` and lowered, any failure
// ending the check.
template <auto Step>
LowProgram lowered_carried_repeat(uint16_t tiles, uint32_t count,
                                  std::initializer_list<uint32_t> carried_shape,
                                  std::initializer_list<uint32_t> parameter_shape,
                                  std::string_view parameter_name, std::string_view sequence_name,
                                  PlannedKernels kernels = PlannedKernels::DeviceImplemented) {
  ComputeGraph graph;
  const ValueId carried = require(graph.host_input("carried", carried_shape), "carried input");
  std::vector<ValueId> parameters;
  // The sequence needs exactly one parameter per iteration, in iteration order; the index in the
  // name keeps the names distinct.
  for (uint32_t index = 0; index < count; ++index) {
    parameters.push_back(
        require(graph.parameter(fmt::format("{}.{}", parameter_name, index), parameter_shape),
                "parameter"));
  }
  const ValueSequenceId sequence =
      require(graph.value_sequence(sequence_name, parameters), "sequence");
  const ValueId output =
      require(graph.repeat(count, {carried}, {}, {sequence}, mid::tests::carried_step_body<Step>),
              "repeat")
          .at(0);
  require(graph.set_outputs({output}), "outputs");

  PipelineConfig config = PipelineConfig(tiles).with_input(carried, format(tiles));
  // Changes only the kernel choice and leaves the rest of the search domain as it was. A step
  // without a device kernel, such as the addition, has to pass PlannedKernels::Any, while a matrix
  // product works with the default.
  config.search_domain.planned_kernels = kernels;
  for (const ValueId parameter : parameters)
    config.inputs.insert_or_assign(parameter, format(tiles));
  return lowered_program(graph, config);
}

// The sum of host inputs "left" and "right", both [rows, columns], "left" fixed to the
// row-sharded `format` of `tiles` tiles and "right" to `right_format`; planned on `tiles` tiles
// alone, calling any kernel since the addition has no device kernel yet, and lowered.
LowProgram lowered_sum(uint16_t tiles, uint32_t rows, uint32_t columns,
                       const TensorFormat& right_format) {
  ComputeGraph graph;
  const ValueId left = require(graph.host_input("left", {rows, columns}), "left");
  const ValueId right = require(graph.host_input("right", {rows, columns}), "right");
  const ValueId sum = require(graph.add(left, right), "add");
  require(graph.set_outputs({sum}), "outputs");
  return lowered_program(graph, mid::tests::planning_any_kernel(single_count_config(tiles))
                                    .with_input(left, format(tiles))
                                    .with_input(right, right_format));
}

// Every kernel of `program` passes kernel-run validation and reads and writes only shards of
// its own tile; every exchange phase reaches every tile and delivers only into shards that own
// their storage.
void assert_operands_resident(const LowProgram& program, uint16_t tiles, std::string_view label) {
  // The loops below visit only the work lists that exist, so a missing tile would otherwise go
  // unnoticed.
  ASSERT_EQ(program.tiles.size(), tiles) << label;
  for (const TileWorkList& list : program.tiles) {
    // kernel_runs_of does not enter repeat bodies. That is enough for the programs passed in here,
    // whose graphs hold a single addition and no repeat.
    for (const KernelRun* run : kernel_runs_of(program, list)) {
      require(kernel::validate_kernel_run(*run, program.shards), "kernel run validation");
      ASSERT_EQ(tile_of(program, run->output.shard), list.tile)
          << fmt::format("{}: output of a kernel on tile {}", label, list.tile);
      for (const KernelOperand& operand : run->inputs) {
        for (const ShardView& view : operand.views) {
          ASSERT_EQ(tile_of(program, view.shard), list.tile)
              << fmt::format("{}: input of a kernel on tile {}", label, list.tile);
        }
      }
    }
  }
  for (const ExchangePhase& phase : program.exchange_phases) {
    for (const TileWorkList& list : program.tiles) {
      // A phase must be listed by all tiles, including those that neither send nor receive in it.
      ASSERT_TRUE(contains_phase(program, list, phase.id)) << fmt::format(
          "{}: tile {} misses exchange phase {}", label, list.tile, phase.id.index());
    }
    for (const LogicalExchange& exchange : phase.transfers) {
      for (const ShardView& destination : exchange.destinations) {
        ASSERT_TRUE(owns_exchange_destination_storage(definition_of(program, destination.shard)))
            << fmt::format("{}: exchange phase {} writes into shard {}", label, phase.id.index(),
                           destination.shard.index());
      }
    }
  }
}

}  // namespace

// Lowers the same sum twice, once with both addends sharded alike and once with the right one
// gathered from tile 0, and puts both programs through assert_operands_resident. The first covers
// kernels on data already in place, the second the exchange phases as well.
VYX_CHECK(randomized_schedules_make_kernel_operands_resident) {
  Rng random(seed_from_word("low!"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto tiles = power_of_two<uint16_t>(random, 0, 3);
    // Each tile gets a multiple of 16 rows: 4 tiles and a draw of 2 make 128 rows, 32 on each
    // tile.
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 8) * 16;
    const uint32_t columns = random.inclusive<uint32_t>(1, 8) * 16;

    const LowProgram program = lowered_sum(tiles, rows, columns, format(tiles));
    ASSERT_NO_FATAL_FAILURE(
        assert_operands_resident(program, tiles, fmt::format("case {}", case_index)));

    // Two addends sharded alike need no exchange, so the drawn case never reaches the phase
    // properties. The same sum with "right" held whole on tile 0 does: on more than one tile,
    // its rows must reach the tiles that hold the matching rows of "left".
    const LowProgram gathered =
        lowered_sum(tiles, rows, columns, TensorFormat{Precision::F16, Layout::row_sharded(1)});
    const std::string label = fmt::format("case {} with right on tile 0", case_index);
    // On one tile, tile 0 already holds both addends, so an exchange can be demanded only from 2
    // tiles up.
    if (tiles > 1) {
      ASSERT_FALSE(gathered.exchange_phases.empty()) << label << ": no exchange phase";
    }
    // A failed assertion leaves only the helper it stands in; this wrapper makes the failure end
    // the check too.
    ASSERT_NO_FATAL_FAILURE(assert_operands_resident(gathered, tiles, label));
  }
}

// Lowers a repeat that adds a new parameter in each iteration and expects one repeat run per tile
// with the full count, not one copy of the body per iteration. It then follows the parameters and
// the carried value through that run.
VYX_CHECK(randomized_repeats_remain_structured_per_tile) {
  Rng random(seed_from_word("repl"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto tiles = power_of_two<uint16_t>(random, 0, 3);
    const uint32_t count = random.inclusive<uint32_t>(1, 8);
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 8);

    // The next carried value is the current one plus this iteration's parameter; the addition
    // has no device kernel yet.
    const LowProgram program = lowered_carried_repeat<&RegionBuilder::add>(
        tiles, count, {rows, 16}, {rows, 16}, "parameter", "parameters", PlannedKernels::Any);

    for (const TileWorkList& list : program.tiles) {
      const std::vector<const RepeatRun*> repeats = repeat_runs_of(program, list);
      ASSERT_EQ(repeats.size(), 1u) << fmt::format("case {}", case_index);
      const RepeatRun& run = *repeats.front();
      ASSERT_EQ(run.count, count);

      ASSERT_FALSE(run.iterated.empty());
      const RepeatIterated& iterated = run.iterated.front();
      ASSERT_EQ(iterated.inputs.size(), count);
      // The stride leads from one iteration's parameter to the next, so 0 would read the same one
      // each time, and a stride that is no multiple of the alignment would misplace later ones.
      // Taking at least 1 avoids a remainder by zero when the alignment is 0.
      ASSERT_GT(iterated.stride_bytes, 0u);
      ASSERT_EQ(iterated.stride_bytes % std::max(iterated.alignment, 1u), 0u);

      // The carried value is updated in place, in the initial input's storage.
      ASSERT_FALSE(run.carried.empty());
      // The three definitions form a chain: the argument aliases the initial value, the yielded
      // value writes through the argument, and the result aliases the initial value again. All
      // four shards thus share one storage, and no copy is needed between iterations.
      const RepeatCarried& value = run.carried.front();
      ASSERT_EQ(definition_of(program, value.argument),
                ShardDefinition(ShardDefinition::Alias{value.initial}));
      ASSERT_EQ(definition_of(program, value.yielded),
                ShardDefinition(ShardDefinition::WritableAlias{value.argument}));
      ASSERT_EQ(definition_of(program, value.result),
                ShardDefinition(ShardDefinition::Alias{value.initial}));

      // The work has to sit inside the loop body; kernels placed before or after the repeat would
      // not run once per iteration.
      ASSERT_FALSE(kernel_runs_of(program, run.body).empty());
    }
  }
}

// Repeats a matrix product instead of an addition. Each element of a product depends on a whole
// row of the carried value, so the result may take over the carried storage only when nothing will
// read the old value any more.
VYX_CHECK(randomized_repeats_alias_fresh_results_after_the_last_carried_use) {
  Rng random(seed_from_word("inpl"));
  for (uint32_t case_index = 0; case_index < 32; ++case_index) {
    const auto tiles = power_of_two<uint16_t>(random, 0, 3);
    const uint32_t count = random.inclusive<uint32_t>(1, 4);
    // A [rows, 64] value times a [64, 64] weight is [rows, 64] again, as a carried value must keep
    // its shape from one iteration to the next.
    const uint32_t rows = tiles * random.inclusive<uint32_t>(1, 4) * 8;

    // The next carried value is a fresh product of the current one.
    const LowProgram program = lowered_carried_repeat<&RegionBuilder::gemm>(
        tiles, count, {rows, 64}, {64, 64}, "weight", "weights");

    // The product, written after the last read of the carried value, lands in its storage.
    for (const TileWorkList& list : program.tiles) {
      const std::vector<const RepeatRun*> repeats = repeat_runs_of(program, list);
      ASSERT_FALSE(repeats.empty());
      ASSERT_FALSE(repeats.front()->carried.empty());
      const RepeatCarried& value = repeats.front()->carried.front();
      // A yielded value with storage of its own would have to be copied back before the next
      // iteration; the writable alias shows that it goes straight into the argument's storage.
      ASSERT_EQ(definition_of(program, value.yielded),
                ShardDefinition(ShardDefinition::WritableAlias{value.argument}))
          << fmt::format("case {}", case_index);
    }
  }
}

}  // namespace vyx::codegen::low::tests
