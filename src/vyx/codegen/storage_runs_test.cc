#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/storage.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen {
namespace {

using low::LowShard;
using low::LowShardId;
using low::ShardView;

// A shard of the order and precision over the extents, on tile 0, with id 5.
LowShard run_test_shard(const StorageOrder& order, Precision precision, TensorRegion extents) {
  LowShard shard;
  shard.id = LowShardId::from_index(5);
  std::vector<uint32_t> dims;
  for (const ShardExtent& e : extents.extents)
    dims.push_back(e.physical_end);
  shard.tensor_type = TensorType(dims, precision,
                                 Layout{order, TensorTiling::replicated(1), MemoryClass::Standard});
  shard.extents = std::move(extents);
  return shard;
}

// A block-major order over two given axes.
StorageOrder blocked_over(TensorAxis rows, TensorAxis columns, uint16_t row_block,
                          uint16_t column_block) {
  BlockedOrder order;
  order.axes = {rows, columns};
  order.block_shape = {row_block, column_block};
  order.permutation = {0, 1};
  return StorageOrder::Blocked(order);
}

// A storage every order below accepts: the leading axis is free, the two others are padded to 64,
// a multiple of every group and block the orders take. Each axis starts away from 0.
struct ShardGeometry {
  const char* name;
  TensorRegion extents;
};

// The view of the shard a case asks for, from the shard's extents.
struct ViewCase {
  const char* name;
  std::function<TensorRegion(const TensorRegion&)> view;
};

// The extent on `axis` of the shard cut to [start + from, start + to), the logical end kept
// within the cut.
ShardExtent cut(const TensorRegion& shard, std::size_t axis, uint32_t from, uint32_t to) {
  const ShardExtent& e = shard.extents[axis];
  return ShardExtent{e.axis, e.start + from,
                     std::clamp(e.logical_end, e.start + from, e.start + to), e.start + to};
}

uint32_t width(const TensorRegion& shard, std::size_t axis) {
  return shard.extents[axis].physical_end - shard.extents[axis].start;
}

// Cuts on the last two axes, the leading one whole.
TensorRegion window(const TensorRegion& shard, uint32_t row_from, uint32_t row_to,
                    uint32_t column_from, uint32_t column_to) {
  return TensorRegion{shard.extents[0], cut(shard, 1, row_from, row_to),
                      cut(shard, 2, column_from, column_to)};
}

// The runs list exactly the bytes the element walk lists, in both listings, and answer the view
// rather than leave it to the walk; the listings agree with the walk whatever path answers.
void expect_runs_match_the_walk(const LowShard& shard, const ShardView& view,
                                const std::string& label) {
  ASSERT_TRUE(view_fits_shard(shard, view)) << label;
  const auto walked = element_view_byte_spans(shard, view);
  const auto walked_logical = element_logical_view_byte_spans(shard, view);
  ASSERT_TRUE(walked.has_value() && walked_logical.has_value()) << label;
  const auto runs = view_byte_spans_by_runs(shard, view);
  const auto logical_runs = logical_view_byte_spans_by_runs(shard, view);
  ASSERT_TRUE(runs.has_value() && logical_runs.has_value()) << label;
  EXPECT_EQ(*runs, *walked) << label;
  EXPECT_EQ(*logical_runs, *walked_logical) << label;
  EXPECT_EQ(view_byte_spans(shard, view), walked) << label;
  EXPECT_EQ(logical_view_byte_spans(shard, view), walked_logical) << label;
}

const std::vector<Precision> kPrecisions = {Precision::F8E4M3(0), Precision::F16, Precision::F32};

// Every order, precision, padding and cut of the view, for the orders that store a matrix of the
// last two axes (either way round) once per point of the leading axis.
TEST(ViewSpansByRuns, MatchTheElementWalkOverOrdersPrecisionsPaddingsAndViews) {
  const std::vector<StorageOrder> orders = {
      StorageOrder::Linear,
      StorageOrder::Blocked(BlockedOrder::matrix(32, 16)),
      StorageOrder::Blocked(BlockedOrder::matrix(64, 8)),
      StorageOrder::Blocked(BlockedOrder::transposed_matrix(32, 32)),
      blocked_over(TensorAxis::FromEnd(1), TensorAxis::FromStart(1), 32, 8),
      StorageOrder::Native(NativeKernelOrder::Left),
      StorageOrder::Native(NativeKernelOrder::TransposedLeft),
      StorageOrder::Native(NativeKernelOrder::TransposedRight),
      StorageOrder::Native(NativeKernelOrder::Output),
      StorageOrder::Native(NativeKernelOrder::TransposedOutput),
  };
  const std::vector<ShardGeometry> shards = {
      {"one matrix", TensorRegion{{0, 0, 1, 1}, {1, 64, 128, 128}, {2, 0, 64, 64}}},
      {"three matrices, padded", TensorRegion{{0, 2, 5, 5}, {1, 64, 113, 128}, {2, 320, 370, 384}}},
      {"padded leading axis", TensorRegion{{0, 0, 1, 2}, {1, 0, 50, 64}, {2, 64, 127, 128}}},
  };
  const std::vector<ViewCase> views = {
      {"whole", [](const TensorRegion& s) { return s; }},
      {"every stored element, no logical one",
       [](const TensorRegion& s) {
         TensorRegion v = s;
         v.extents[1].logical_end = v.extents[1].start;
         return v;
       }},
      {"one matrix",
       [](const TensorRegion& s) {
         TensorRegion v = s;
         v.extents[0] = cut(s, 0, width(s, 0) - 1, width(s, 0));
         return v;
       }},
      {"aligned row band", [](const TensorRegion& s) { return window(s, 32, 64, 0, 64); }},
      {"unaligned row band", [](const TensorRegion& s) { return window(s, 5, 23, 0, 64); }},
      {"single row", [](const TensorRegion& s) { return window(s, 17, 18, 0, 64); }},
      {"aligned column band", [](const TensorRegion& s) { return window(s, 0, 64, 16, 48); }},
      {"unaligned column band", [](const TensorRegion& s) { return window(s, 0, 64, 3, 29); }},
      {"single column", [](const TensorRegion& s) { return window(s, 0, 64, 9, 10); }},
      {"interior window", [](const TensorRegion& s) { return window(s, 7, 41, 5, 38); }},
      {"aligned interior window", [](const TensorRegion& s) { return window(s, 32, 64, 32, 64); }},
      {"single element", [](const TensorRegion& s) { return window(s, 63, 64, 63, 64); }},
      {"into the padding", [](const TensorRegion& s) { return window(s, 40, 64, 50, 64); }},
      {"empty", [](const TensorRegion& s) { return window(s, 4, 4, 0, 64); }},
  };
  for (const StorageOrder& order : orders) {
    for (const Precision& precision : kPrecisions) {
      for (const ShardGeometry& geometry : shards) {
        const LowShard shard = run_test_shard(order, precision, geometry.extents);
        for (const ViewCase& view_case : views) {
          expect_runs_match_the_walk(
              shard, ShardView{shard.id, view_case.view(shard.extents)},
              fmt::format("{} {} {}, view {}", debug_text(order), debug_text(precision),
                          geometry.name, view_case.name));
        }
      }
    }
  }
}

// A block-major matrix of the first and last axes, the middle axis outside it (so the last
// axis of the view is a matrix axis while an outer axis lies between the matrix's own).
TEST(ViewSpansByRuns, MatchTheElementWalkAroundAnOuterAxisBetweenTheMatrixAxes) {
  const StorageOrder order = blocked_over(TensorAxis::FromStart(0), TensorAxis::FromEnd(1), 32, 16);
  const TensorRegion extents{{0, 32, 96, 96}, {1, 1, 3, 4}, {2, 0, 60, 64}};
  const std::vector<std::pair<const char*, TensorRegion>> views = {
      {"whole", extents},
      {"one outer point", TensorRegion{{0, 32, 96, 96}, {1, 3, 3, 4}, {2, 0, 60, 64}}},
      {"interior window", TensorRegion{{0, 37, 70, 70}, {1, 2, 4, 4}, {2, 5, 38, 38}}},
      {"aligned window", TensorRegion{{0, 64, 96, 96}, {1, 1, 3, 3}, {2, 16, 60, 64}}},
  };
  for (const Precision& precision : kPrecisions) {
    const LowShard shard = run_test_shard(order, precision, extents);
    for (const auto& [name, view] : views)
      expect_runs_match_the_walk(shard, ShardView{shard.id, view},
                                 fmt::format("{}, view {}", debug_text(precision), name));
  }
}

// Where the element walk answers with an error, or the view is larger than any listing, the
// runs leave the answer to it; the listings then give the walk's own answer.
TEST(ViewSpansByRuns, LeaveToTheElementWalkWhatItRefuses) {
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  const StorageResult<std::vector<ByteSpan>> overflow =
      std::unexpected(StorageError(StorageError::Overflow{}));
  struct Case {
    const char* name;
    LowShard shard;
    TensorRegion view;
    StorageResult<std::vector<ByteSpan>> spans;
  };
  const std::vector<Case> cases = {
      {"columns not a whole micro group",
       run_test_shard(left, Precision::F16, TensorRegion{{0, 0, 4, 4}, {1, 0, 24, 24}}),
       TensorRegion{{0, 0, 2, 2}, {1, 0, 24, 24}},
       std::unexpected(StorageError(StorageError::MpuBlock{NativeKernelOrder::Left}))},
      {"a matrix order on one axis",
       run_test_shard(left, Precision::F16, TensorRegion{{0, 0, 32, 32}}),
       TensorRegion{{0, 0, 16, 16}}, std::unexpected(StorageError(StorageError::MatrixRank{}))},
      {"rows not whole blocks",
       run_test_shard(StorageOrder::Blocked(BlockedOrder::matrix(32, 16)), Precision::F16,
                      TensorRegion{{0, 0, 48, 48}, {1, 0, 16, 16}}),
       TensorRegion{{0, 0, 16, 16}, {1, 0, 16, 16}},
       std::unexpected(StorageError(StorageError::BlockMajorBlock{BlockedOrder::matrix(32, 16)}))},
      {"storage past 32-bit offsets",
       run_test_shard(StorageOrder::Linear, Precision::F32,
                      TensorRegion{{0, 0, 1u << 16, 1u << 16}, {1, 0, 1u << 15, 1u << 15}}),
       TensorRegion{{0, 0, 1, 1}, {1, 0, 4, 4}}, std::vector<ByteSpan>{{0, 16}}},
      {"more elements than a tile holds",
       run_test_shard(StorageOrder::Linear, Precision::F8E4M3(0),
                      TensorRegion{{0, 0, 1u << 21, 1u << 21}}),
       TensorRegion{{0, 0, (1u << 20) + 1, (1u << 20) + 1}}, overflow},
  };
  for (const Case& c : cases) {
    const ShardView view{c.shard.id, c.view};
    EXPECT_FALSE(view_byte_spans_by_runs(c.shard, view).has_value()) << c.name;
    EXPECT_FALSE(logical_view_byte_spans_by_runs(c.shard, view).has_value()) << c.name;
    EXPECT_EQ(view_byte_spans(c.shard, view), c.spans) << c.name;
    EXPECT_EQ(logical_view_byte_spans(c.shard, view), c.spans) << c.name;
    EXPECT_EQ(element_view_byte_spans(c.shard, view), c.spans) << c.name;
  }
}

}  // namespace
}  // namespace vyx::codegen
