// Randomized checks of the storage geometry on hand-built single-tile F16 shards: index maps are
// bijections with working inverses, view spans land where expected, interchangeable micro-panel
// orders store the same byte sequence, and lockstep logical transfers fill packed storage.

#include <cstdint>
#include <string>
#include <vector>

#include "checks/check.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::storage::tests {

using checks::require;
using low::LowShard;
using low::LowShardId;
using low::ShardView;

// The one shard of a whole F16 tensor with the given layout.
LowShard shard(const Layout& layout, const std::vector<uint32_t>& dimensions) {
  // The shard is unpadded: each axis runs from 0 to its dimension with the physical end set to the
  // same value. A check that needs padding has to move physical_end itself afterwards, as the
  // packed-transfer check does.
  LowShard result;
  result.id = LowShardId::from_index(0);
  result.tile = 0;
  result.tensor_type = TensorType(dimensions, Precision::F16, layout);
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    result.extents.extents.push_back(
        ShardExtent{static_cast<uint16_t>(i), 0, dimensions[i], dimensions[i]});
  }
  return result;
}

namespace {

Layout single_tile(const StorageOrder& order) {
  return Layout{order, TensorTiling::replicated(1), MemoryClass::Standard};
}

// The view copies the shard's extents, physical ends included, so it also covers any padding the
// shard has. Callers that want a part of the shard overwrite one axis of the returned copy.
ShardView whole_view(const LowShard& s) {
  return ShardView{s.id, s.extents};
}

// These are physical lengths, so padding would count. That is the form of widths that
// physical_coordinates and decode_row_major are given in the matrix-unit check.
std::vector<uint32_t> widths_of(const LowShard& s) {
  std::vector<uint32_t> widths;
  for (const ShardExtent& extent : s.extents.extents)
    widths.push_back(extent.physical_length().value());
  return widths;
}

// The byte offset of every element of a span list, span by span.
std::vector<uint32_t> element_offsets(const std::vector<ByteSpan>& spans) {
  std::vector<uint32_t> offsets;
  for (const ByteSpan& span : spans) {
    // The step of 2 is the size of an F16 element: a span at offset 4 with 6 bytes gives 4, 6 and
    // 8. The order of the spans is kept, so the result follows storage order or view order
    // depending on which listing produced the spans.
    for (uint32_t offset = span.offset; offset < span.offset + span.bytes; offset += 2)
      offsets.push_back(offset);
  }
  return offsets;
}

// The sum is kept in 64 bits so that adding many 32-bit span lengths cannot wrap and match by
// accident.
uint64_t total_bytes(const std::vector<ByteSpan>& spans) {
  uint64_t total = 0;
  for (const ByteSpan& span : spans)
    total += span.bytes;
  return total;
}

// Turns a running element number into coordinates with the last axis fastest: widths {2, 3} and
// number 4 give {1, 1}. The vector is sized to the rank beforehand because decode_row_major writes
// into it.
std::vector<uint32_t> decoded(const std::vector<uint32_t>& widths, uint64_t linear) {
  std::vector<uint32_t> coordinates(widths.size(), 0);
  require(decode_row_major(widths, linear, coordinates), "decode_row_major");
  return coordinates;
}

}  // namespace

// Walks the coordinates in row-major order and maps each to a storage index. An index must lie
// below the element count, must not have been taken before, and must map back to the coordinates
// it came from.
VYX_CHECK(randomized_blocked_axes_and_permutations_are_bijections) {
  Rng rng(0x626C6F636B656421);
  for (uint32_t c = 0; c < 128; ++c) {
    const uint32_t rank = rng.inclusive<uint32_t>(2, 5);
    const uint32_t first = rng.half_open<uint32_t>(0, rank);
    // Drawing from one value fewer and stepping over `first` gives two distinct axes without a
    // retry. With rank 4 and first 1, the draws 0, 1 and 2 become 0, 2 and 3.
    uint32_t second = rng.half_open<uint32_t>(0, rank - 1);
    if (second >= first)
      ++second;
    const bool in_order = rng.boolean();
    const auto column_block = static_cast<uint16_t>(4 * rng.inclusive<uint32_t>(1, 4));

    BlockedOrder order;
    order.axes = {TensorAxis::FromStart(static_cast<uint16_t>(first)),
                  TensorAxis::FromStart(static_cast<uint16_t>(second))};
    order.block_shape = {16, column_block};
    order.permutation = in_order ? std::array<uint8_t, 2>{0, 1} : std::array<uint8_t, 2>{1, 0};
    // The sizes below are assigned through the resolved axes rather than through `first` and
    // `second`, so the check need not know how the permutation affects which axis holds stored
    // rows and which stored columns.
    const auto axes = require(order.physical_axes(rank), "physical_axes");

    std::vector<uint32_t> dimensions(rank);
    for (uint32_t& dimension : dimensions)
      dimension = rng.inclusive<uint32_t>(1, 4);
    // The two blocked axes get whole multiples of their block sizes, so no block is partly filled
    // and the indices can cover 0 to count - 1 without gaps. The other axes stay at 4 or less,
    // which bounds a case at 48 * 48 * 64 = 147456 elements.
    dimensions[axes[0]] = 16 * rng.inclusive<uint32_t>(1, 3);
    dimensions[axes[1]] = uint32_t{column_block} * rng.inclusive<uint32_t>(1, 3);

    const LowShard s = shard(single_tile(StorageOrder::Blocked(order)), dimensions);
    uint64_t count = 1;
    for (const uint32_t dimension : dimensions)
      count *= dimension;
    std::vector<bool> seen(count, false);
    for (uint64_t k = 0; k < count; ++k) {
      const std::vector<uint32_t> coordinates = decoded(dimensions, k);
      const uint64_t p = require(physical_index(s, dimensions, coordinates), "physical_index");
      ASSERT_LT(p, count) << "case " << c;
      ASSERT_FALSE(seen[p]) << "case " << c;
      seen[p] = true;
      ASSERT_EQ(require(physical_coordinates(s, dimensions, p), "physical_coordinates"),
                coordinates)
          << "case " << c;
    }
    for (uint64_t p = 0; p < count; ++p)
      ASSERT_TRUE(seen[p]) << "case " << c;
  }
}

// The view takes one 64-row band of blocks and a run of neighbouring column blocks, over the whole
// batch axis. What is asserted is the total size and where the first span starts. The number of
// spans is left open, since the parts of different batch entries may be separated by the rest of a
// matrix.
VYX_CHECK(randomized_block_major_panels_are_single_contiguous_spans) {
  Rng rng(0x6B363472);
  const uint32_t column_block_choices[] = {32, 64, 128};
  for (uint32_t c = 0; c < 128; ++c) {
    const uint32_t column_block = column_block_choices[rng.half_open<uint32_t>(0, 3)];
    const uint32_t row_blocks = rng.inclusive<uint32_t>(1, 8);
    const uint32_t column_blocks = rng.inclusive<uint32_t>(1, 4);
    const uint32_t batch = rng.inclusive<uint32_t>(1, 4);
    const uint32_t rows = 64 * row_blocks;
    const uint32_t columns = column_blocks * column_block;
    const LowShard s =
        shard(Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, column_block, 1, 1, 1,
                                                 MemoryClass::Interleaved),
              {batch, rows, columns});

    const uint32_t panel_row = rng.half_open<uint32_t>(0, row_blocks);
    const uint32_t first_block = rng.half_open<uint32_t>(0, column_blocks);
    // first_block is below column_blocks, so the upper bound is at least 1 and the view never
    // passes the last column: with 4 blocks and first_block 3, count can only be 1.
    const uint32_t count = rng.inclusive<uint32_t>(1, column_blocks - first_block);
    const uint32_t column_start = first_block * column_block;
    const ShardView view{
        s.id, TensorRegion{ShardExtent{0, 0, batch, batch},
                           ShardExtent{1, 64 * panel_row, 64 * panel_row + 64, 64 * panel_row + 64},
                           ShardExtent{2, column_start, column_start + count * column_block,
                                       column_start + count * column_block}}};

    const auto spans = require(view_byte_spans(s, view), "view_byte_spans");
    ASSERT_EQ(total_bytes(spans), uint64_t{batch} * 64 * count * column_block * 2) << "case " << c;
    ASSERT_FALSE(spans.empty()) << "case " << c;
    // Blocks are numbered along a row of blocks first, and a block takes 64 * column_block
    // elements of 2 bytes. With 3 column blocks of 32 columns, panel_row 2 and first_block 1, the
    // view starts at block 7, which is byte 7 * 4096 = 28672.
    ASSERT_EQ(spans.front().offset,
              (panel_row * column_blocks + first_block) * 64 * column_block * 2)
        << "case " << c;
  }
}

// A lone 64 by 16 panel is compared with the same-sized panel inside a wider tensor of the same
// order. Elements are paired by their position in the span listing, so if their coordinates agree
// up to the column shift, copying the bytes in that order puts them in the right place even where
// the two sides are cut into different spans.
VYX_CHECK(randomized_attention_micro_panels_are_directly_transferable) {
  Rng rng(0x6D6963726F21);
  const StorageOrder orders[] = {StorageOrder::Native(NativeKernelOrder::TransposedRight),
                                 StorageOrder::Blocked(BlockedOrder::matrix(64, 16))};
  for (uint32_t c = 0; c < 128; ++c) {
    const uint32_t panels = rng.inclusive<uint32_t>(1, 8);
    const uint32_t panel = rng.half_open<uint32_t>(0, panels);
    for (const StorageOrder& order : orders) {
      const LowShard source = shard(single_tile(order), {64, 16});
      const LowShard destination = shard(single_tile(order), {64, 16 * panels});
      ShardView destination_view = whole_view(destination);
      // Only the column axis is narrowed, and the rows stay whole. Panel 2, for example, covers
      // columns 32 up to but not including 48.
      destination_view.extents.extents[1] =
          ShardExtent{1, 16 * panel, 16 * panel + 16, 16 * panel + 16};

      const auto source_spans =
          require(view_byte_spans(source, whole_view(source)), "source spans");
      const auto destination_spans =
          require(view_byte_spans(destination, destination_view), "destination spans");
      // Equal byte totals mean equally long offset lists. The loop below relies on this, as it
      // indexes the destination list by the source list's size.
      ASSERT_EQ(total_bytes(source_spans), total_bytes(destination_spans)) << "case " << c;

      const auto source_offsets = element_offsets(source_spans);
      const auto destination_offsets = element_offsets(destination_spans);
      for (std::size_t k = 0; k < source_offsets.size(); ++k) {
        // Offsets are in bytes while physical_coordinates takes an element index, hence the
        // division by 2. The widths passed are those of the whole shard, not of the view.
        const auto sc = require(
            physical_coordinates(source, std::vector<uint32_t>{64, 16}, source_offsets[k] / 2),
            "source coordinates");
        const auto dc =
            require(physical_coordinates(destination, std::vector<uint32_t>{64, 16 * panels},
                                         destination_offsets[k] / 2),
                    "destination coordinates");
        ASSERT_EQ(sc[0], dc[0]) << "case " << c;
        ASSERT_EQ(sc[1] + 16 * panel, dc[1]) << "case " << c;
      }
    }
  }
}

// Here the panel is cut out of the wide source and the lone panel is the destination, and the two
// sides use different orders. The k-th stored elements must still be the same logical element,
// which is what lets one order's bytes be used as the other's without reordering.
VYX_CHECK(randomized_compatible_f16_micro_panel_orders_preserve_coordinates) {
  Rng rng(0x70616E656C21);
  const std::pair<StorageOrder, StorageOrder> pairs[] = {
      {StorageOrder::Native(NativeKernelOrder::Left),
       StorageOrder::Native(NativeKernelOrder::TransposedRight)},
      {StorageOrder::Native(NativeKernelOrder::TransposedLeft),
       StorageOrder::Blocked(BlockedOrder::matrix(64, 16))},
  };
  for (uint32_t c = 0; c < 128; ++c) {
    const uint32_t panels = rng.inclusive<uint32_t>(1, 8);
    const uint32_t panel = rng.half_open<uint32_t>(0, panels);
    for (const auto& [source_order, destination_order] : pairs) {
      const LowShard source = shard(single_tile(source_order), {64, 16 * panels});
      const LowShard destination = shard(single_tile(destination_order), {64, 16});
      ShardView source_view = whole_view(source);
      source_view.extents.extents[1] = ShardExtent{1, 16 * panel, 16 * panel + 16, 16 * panel + 16};

      const auto source_offsets =
          element_offsets(require(view_byte_spans(source, source_view), "source spans"));
      const auto destination_offsets = element_offsets(
          require(view_byte_spans(destination, whole_view(destination)), "destination spans"));
      // The shorter list bounds the loop, so neither index can run past its end. Requiring 1024,
      // which is 64 * 16, also keeps an empty or short listing from passing unnoticed.
      const std::size_t pairs_count = std::min(source_offsets.size(), destination_offsets.size());
      ASSERT_EQ(pairs_count, 1024u) << fmt::format("case {}", c);
      for (std::size_t k = 0; k < pairs_count; ++k) {
        const auto sc = require(physical_coordinates(source, std::vector<uint32_t>{64, 16 * panels},
                                                     source_offsets[k] / 2),
                                "source coordinates");
        const auto dc = require(physical_coordinates(destination, std::vector<uint32_t>{64, 16},
                                                     destination_offsets[k] / 2),
                                "destination coordinates");
        ASSERT_EQ(sc[0], dc[0]) << "case " << c;
        ASSERT_EQ(sc[1], dc[1] + 16 * panel) << "case " << c;
      }
    }
  }
}

// Copies a row-major tensor into padded packed storage using nothing but the two logical span
// lists, then reads the packed side back through its own list and expects the original sequence.
VYX_CHECK(randomized_word_aligned_logical_transfers_populate_packed_storage) {
  Rng rng(0x776F72645F706163);
  const StorageOrder orders[] = {StorageOrder::Native(NativeKernelOrder::Left),
                                 StorageOrder::Native(NativeKernelOrder::TransposedRight)};
  for (uint32_t c = 0; c < 128; ++c) {
    const uint32_t batch = rng.inclusive<uint32_t>(1, 3);
    // An even column count keeps a row a whole number of 4-byte words: 20 columns are 40 bytes,
    // whereas 5 would be 10. The alignment assertions below depend on it.
    const uint32_t columns = 2 * rng.inclusive<uint32_t>(2, 48);
    const uint32_t padded_columns = checked_align_up(columns, 16).value();
    const LowShard source =
        shard(Layout::row_major(TensorTiling::replicated(1)), {batch, 64, columns});
    const ShardView source_view = whole_view(source);

    for (const StorageOrder& order : orders) {
      const std::string label = fmt::format("case {}, order {}", c, order);
      LowShard destination = shard(single_tile(order), {batch, 64, columns});
      // Only the physical end grows, for example from 20 to 32 columns, while the logical end
      // stays. This gives the storage room for whole groups of 16 columns.
      destination.extents.extents[2].physical_end = padded_columns;
      ShardView destination_view = whole_view(destination);
      // whole_view has just copied the padded end, so it is set back here. Otherwise the view
      // would list padding elements that have no counterpart in the source.
      destination_view.extents.extents[2].physical_end = columns;

      // The logical listing gives spans in the view's row-major order rather than by ascending
      // offset. That common order is what allows the two lists to be consumed side by side
      // although their offsets differ.
      const auto s = require(logical_view_byte_spans(source, source_view), "source spans");
      const auto d =
          require(logical_view_byte_spans(destination, destination_view), "destination spans");
      for (const auto* spans : {&s, &d}) {
        for (const ByteSpan& span : *spans) {
          ASSERT_EQ(span.offset % 4, 0u) << label;
          ASSERT_EQ(span.bytes % 4, 0u) << label;
        }
      }

      const uint32_t elements = batch * 64 * columns;
      std::vector<uint16_t> expected(elements);
      // The largest case has 3 * 64 * 96 = 18432 elements, which fits in 16 bits, so the values
      // are all distinct and a misplaced element shows up.
      for (uint32_t i = 0; i < elements; ++i)
        expected[i] = static_cast<uint16_t>(i);
      std::vector<uint16_t> packed(std::size_t{batch} * 64 * padded_columns, 0);

      std::size_t si = 0;
      std::size_t di = 0;
      uint32_t source_consumed = 0;
      uint32_t destination_consumed = 0;
      // Each pass copies the smaller of the two remainders and so finishes a span on at least one
      // side. A 40-byte source span against destination spans of 32 and 8 bytes takes two passes,
      // with n equal to 32 and then 8.
      while (si < s.size()) {
        ASSERT_LT(di, d.size()) << label;
        const uint32_t n =
            std::min(s[si].bytes - source_consumed, d[di].bytes - destination_consumed);
        const uint32_t from = (s[si].offset + source_consumed) / 2;
        const uint32_t to = (d[di].offset + destination_consumed) / 2;
        for (uint32_t k = 0; k < n / 2; ++k) {
          ASSERT_LT(from + k, expected.size()) << label;
          ASSERT_LT(to + k, packed.size()) << label;
          packed[to + k] = expected[from + k];
        }
        source_consumed += n;
        destination_consumed += n;
        if (source_consumed == s[si].bytes) {
          ++si;
          source_consumed = 0;
        }
        if (di < d.size() && destination_consumed == d[di].bytes) {
          ++di;
          destination_consumed = 0;
        }
      }

      // Reading in the order of the destination spans must reproduce 0, 1, 2 and so on. Comparing
      // whole vectors also checks the length, so a destination list covering more or fewer
      // elements than the source fails too.
      std::vector<uint16_t> read_back;
      for (const ByteSpan& span : d) {
        for (uint32_t e = span.offset / 2; e < (span.offset + span.bytes) / 2; ++e)
          read_back.push_back(packed[e]);
      }
      ASSERT_EQ(read_back, expected) << label;
    }
  }
}

VYX_CHECK(randomized_mpu_mappings_are_bijections_and_views_preserve_element_count) {
  uint32_t state = 0x9E3779B9;
  // Unsigned arithmetic wraps modulo 2^32, which is well defined, and the start value is fixed, so
  // a reported case number stands for the same shapes on every run. The state must be stepped
  // before each draw, or rows and batch would come from the same value.
  const auto step = [&state] { state = state * 1664525u + 1013904223u; };
  for (uint32_t c = 0; c < 128; ++c) {
    step();
    const uint32_t rows = state % 19 + 1;
    step();
    const uint32_t batch = state % 4 + 1;
    // d1 and d2 are the row and column counts behind the batch axis. The block-major layouts stay
    // at one full 64 by 64 block, while the other two take the random row count, which falls
    // below, on or above 16.
    const struct {
      Layout layout;
      uint32_t d1;
      uint32_t d2;
    } cases[] = {
        {Layout::mpu_left(64, 1), rows, 64},
        {Layout::block_major_matrix(64, 1), 64, 64},
        {Layout::block_major_matrix_storage(GemmOrientation::Normal, 64, 64, 1, 1, 1,
                                            MemoryClass::Interleaved),
         64, 64},
        {Layout::mpu_output(1), rows, 64},
    };
    for (const auto& [layout, d1, d2] : cases) {
      const LowShard s = shard(layout, {batch, d1, d2});
      const ShardView view = whole_view(s);
      const uint32_t storage_bytes = require(shard_storage_bytes(s), "shard_storage_bytes");
      // A whole view must come back as one span from offset 0 over the entire storage. A hole or
      // an unmerged boundary would leave more than one span.
      ASSERT_EQ(require(view_byte_spans(s, view), "view_byte_spans"),
                (std::vector<ByteSpan>{ByteSpan{0, storage_bytes}}))
          << "case " << c;

      const std::vector<uint32_t> widths = widths_of(s);
      std::vector<uint32_t> expected(widths.size(), 0);
      uint64_t k = 0;
      // The logical spans follow view order, so the k-th offset must belong to the k-th coordinate
      // in row-major order. This ties the span listing to the inverse index map element by
      // element.
      for (const uint32_t offset :
           element_offsets(require(logical_view_byte_spans(s, view), "logical spans"))) {
        require(decode_row_major(widths, k, expected), "decode_row_major");
        ASSERT_EQ(require(physical_coordinates(s, widths, offset / 2), "physical_coordinates"),
                  expected)
            << "case " << c;
        ++k;
      }
      // The loop only checks the offsets it is given, so this count is what catches a listing that
      // stops early. Widening the first factor makes the whole product 64-bit.
      ASSERT_EQ(k, uint64_t{widths[0]} * widths[1] * widths[2]) << "case " << c;
    }
  }
}

}  // namespace vyx::codegen::storage::tests
