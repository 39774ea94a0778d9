#include "vyx/execute/kernels.h"

#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/ir.h"

namespace vyx::execute {
namespace {

using namespace vyx::codegen;

// What one position of a reduction's buffer holds before the call.
enum class Slot : uint8_t {
  // The partial product of the position's element over the buffer's half of the inner axis.
  Partial,
  Zero,
  Undefined,
};

// One ReductionSum call of two partials of the product x [2, 32] × w [32, 8] (16 elements),
// gathered as a reduction gathers them: positions 0..7 hold the partials of elements 0..7 and
// positions 8..15 what `padding` says for the accumulator and `received` for the second partial.
// The accumulator holds the inner half [0, 16), the received partial [16, 32).
class ReductionCall {
 public:
  static constexpr uint32_t kElements = 16;
  static constexpr uint32_t kHeld = 8;
  static constexpr uint32_t kAccumulator = 0x1000;
  static constexpr uint32_t kReceived = 0x2000;
  static constexpr uint32_t kOutput = 0x3000;

  ReductionCall(Slot padding, Slot received) {
    const ValueId x = *graph_.host_input("x", {2, 32});
    const ValueId w = *graph_.parameter("w", {32, 8});
    product_ = *graph_.gemm(x, w);
    for (uint32_t i = 0; i < 3; ++i)
      program_.shards.push_back(packed_buffer(i));
    run_.emplace(low::WorkProvenance{}, kernel::TileKernelSpec::ReductionSum{2},
                 std::vector<low::KernelOperand>{{{full_view(0)}}, {{full_view(1)}}}, full_view(2),
                 MemorySpaceRequirements{});
    fill(kAccumulator, 0, padding);
    fill(kReceived, kElements, received);
  }

  // Runs the call; the mismatches it reports.
  MismatchLog run() {
    const ValueCatalog values(graph_, plan_);
    MismatchLog log(8);
    ViewTable views;
    execute_kernel(memory_, program_, values, sets_, views, AttentionStages(program_),
                   KernelCall{&*run_, kOutput, {kAccumulator, kReceived}, 0, 0, "step 0"}, log);
    return log;
  }

  [[nodiscard]] std::optional<Tag> output(uint32_t position) const {
    return memory_.at(kOutput + 2 * position);
  }
  [[nodiscard]] Tag finished(uint32_t element) const {
    return Tag{.width = 2, .value = static_cast<uint32_t>(product_.index()), .element = element};
  }

 private:
  static low::LowShard packed_buffer(uint32_t id) {
    low::LowShard shard;
    shard.id = low::LowShardId(id);
    shard.tensor_type =
        TensorType({kElements}, Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
    shard.extents = TensorRegion{ShardExtent{0, 0, kElements, kElements}};
    return shard;
  }
  static low::ShardView full_view(uint32_t id) {
    return low::ShardView{low::LowShardId(id),
                          TensorRegion{ShardExtent{0, 0, kElements, kElements}}};
  }

  // Writes the held positions as partials over inner [first, first + 16) and the padding
  // positions as `padding` says.
  void fill(uint32_t address, uint32_t first, Slot padding) {
    std::vector<uint32_t> inner(16);
    std::iota(inner.begin(), inner.end(), first);
    const uint32_t set = sets_.of_indices(inner);
    RunWriter writer(memory_);
    for (uint32_t position = 0; position < kElements; ++position) {
      const Slot slot = position < kHeld ? Slot::Partial : padding;
      Tag tag = finished(position);
      tag.inner = set;
      if (slot == Slot::Zero)
        tag = Tag{.kind = Tag::Kind::Zero, .width = 2};
      if (slot != Slot::Undefined)
        writer.element(address + 2 * position, tag);
    }
  }

  ComputeGraph graph_;
  mid::MidGraph plan_;
  ValueId product_;
  low::LowProgram program_;
  std::optional<low::KernelRun> run_;
  InnerSets sets_;
  TaggedMemory memory_;
};

// A reduction sums whole physical regions of its partials, so the padding of a region that does
// not fill its last block arrives as zeros in every partial: it sums to zero, and the held
// elements are finished.
TEST(ReductionSumCall, SumsPaddingZeroInEveryPartialToZero) {
  ReductionCall call(Slot::Zero, Slot::Zero);
  const MismatchLog log = call.run();
  ASSERT_EQ(log.total(), 0u) << mismatch_text(log.kept().front());
  for (uint32_t position = 0; position < ReductionCall::kHeld; ++position)
    EXPECT_EQ(call.output(position), call.finished(position)) << position;
  for (uint32_t position = ReductionCall::kHeld; position < ReductionCall::kElements; ++position)
    EXPECT_EQ(call.output(position), (Tag{.kind = Tag::Kind::Zero, .width = 2})) << position;
}

TEST(ReductionSumCall, FinishesEveryElementOfFullPartials) {
  ReductionCall call(Slot::Partial, Slot::Partial);
  const MismatchLog log = call.run();
  ASSERT_EQ(log.total(), 0u) << mismatch_text(log.kept().front());
  for (uint32_t position = 0; position < ReductionCall::kElements; ++position)
    EXPECT_EQ(call.output(position), call.finished(position)) << position;
}

// A zero only where a partial product belongs is a lost partial, whichever side holds it; so is
// a byte nothing wrote. The first wrong position is reported and the output left undefined.
TEST(ReductionSumCall, ReportsAZeroBesideAPartialAndAnUndefinedPartial) {
  struct Case {
    std::string name;
    Slot padding;
    Slot received;
    uint32_t address;
    std::string found;
  };
  const uint32_t first_padding = 2 * ReductionCall::kHeld;
  const std::vector<Case> cases = {
      {"zero in the accumulator, a partial received", Slot::Zero, Slot::Partial,
       ReductionCall::kReceived + first_padding, "value 2 element 8"},
      {"a partial in the accumulator, zero received", Slot::Partial, Slot::Zero,
       ReductionCall::kReceived + first_padding, "zero"},
      {"zero in the accumulator, nothing received", Slot::Zero, Slot::Undefined,
       ReductionCall::kReceived + first_padding, "undefined"},
      {"nothing in the accumulator", Slot::Undefined, Slot::Zero,
       ReductionCall::kAccumulator + first_padding, "undefined"},
  };
  for (const Case& c : cases) {
    ReductionCall call(c.padding, c.received);
    const MismatchLog log = call.run();
    ASSERT_EQ(log.total(), 1u) << c.name;
    const Mismatch& mismatch = log.kept().front();
    EXPECT_EQ(mismatch.address, c.address) << c.name;
    EXPECT_TRUE(mismatch.found.starts_with(c.found)) << c.name << ": " << mismatch.found;
    EXPECT_EQ(call.output(0), std::nullopt) << c.name;
  }
}

// One product kernel call of the square x [4, 4] by itself, p = x · x: both factors are one
// value, so the tags of an operand cannot say which factor it holds. Each operand is a view of
// its own copy of x; the output view is rows [0, 2) and columns [2, 4) of p.
class SquareProductCall {
 public:
  static constexpr uint32_t kSide = 4;
  static constexpr uint32_t kFirst = 0x1000;
  static constexpr uint32_t kSecond = 0x2000;
  static constexpr uint32_t kOutput = 0x3000;

  // The operands' views of x, in kernel order.
  SquareProductCall(const TensorRegion& first, const TensorRegion& second)
      : first_(kFirst + start_of(first)), second_(kSecond + start_of(second)) {
    x_ = *graph_.parameter("x", {kSide, kSide});
    product_ = *graph_.gemm(x_, x_);
    mid::MidValue planned;
    planned.origin = product_;
    plan_.values.push_back(planned);
    for (uint32_t i = 0; i < 3; ++i)
      program_.shards.push_back(square(i));
    run_.emplace(
        low::WorkProvenance{graph_.operations().back().id, mid::MidValueId(0),
                            low::WorkReason::OperatorKernel{}},
        kernel::TileKernelSpec::Gemm{
            .multiply = Precision::F16, .inner_block = kSide, .output_columns = 2, .rows = 2},
        std::vector<low::KernelOperand>{{{low::ShardView{low::LowShardId(0), first}}},
                                        {{low::ShardView{low::LowShardId(1), second}}}},
        low::ShardView{low::LowShardId(2), output_}, MemorySpaceRequirements{});
    RunWriter writer(memory_);
    for (uint32_t element = 0; element < kSide * kSide; ++element) {
      const Tag tag =
          Tag{.width = 2, .value = static_cast<uint32_t>(x_.index()), .element = element};
      writer.element(kFirst + 2 * element, tag);
      writer.element(kSecond + 2 * element, tag);
    }
  }

  // Runs the call; the mismatches it reports.
  MismatchLog run() {
    const ValueCatalog values(graph_, plan_);
    MismatchLog log(8);
    ViewTable views;
    execute_kernel(
        memory_, program_, values, sets_, views, AttentionStages(program_),
        KernelCall{&*run_, kOutput + start_of(output_), {first_, second_}, 0, 0, "step 0"}, log);
    return log;
  }

  // The tag at (row, column) of the output shard.
  [[nodiscard]] std::optional<Tag> output(uint32_t row, uint32_t column) const {
    return memory_.at(kOutput + 2 * (row * kSide + column));
  }
  [[nodiscard]] Tag finished(uint32_t row, uint32_t column) const {
    return Tag{.width = 2,
               .value = static_cast<uint32_t>(product_.index()),
               .element = row * kSide + column};
  }

 private:
  // The byte offset of a view's first element in its row-major shard of x: a call is handed
  // the address of each view, not of its shard.
  static uint32_t start_of(const TensorRegion& view) {
    return 2 * (view.extents[0].start * kSide + view.extents[1].start);
  }

  static low::LowShard square(uint32_t id) {
    low::LowShard shard;
    shard.id = low::LowShardId(id);
    shard.tensor_type =
        TensorType({kSide, kSide}, Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
    shard.extents = TensorRegion{ShardExtent{0, 0, kSide, kSide}, ShardExtent{1, 0, kSide, kSide}};
    return shard;
  }

  const TensorRegion output_{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 2, 4, 4}};
  uint32_t first_ = 0;
  uint32_t second_ = 0;
  ComputeGraph graph_;
  mid::MidGraph plan_;
  ValueId x_;
  ValueId product_;
  low::LowProgram program_;
  std::optional<low::KernelRun> run_;
  InnerSets sets_;
  TaggedMemory memory_;
};

// Rows [0, 2) of x as the left factor and columns [2, 4) as the right one form the output
// view, whichever kernel operand holds which; other views of x form no product either way and
// are reported as read in kernel order.
TEST(SquareProductCall, PairsTheFactorsOfOneValueByTheProductTheyForm) {
  const TensorRegion rows{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 4, 4}};
  const TensorRegion columns{ShardExtent{0, 0, 4, 4}, ShardExtent{1, 2, 4, 4}};
  const TensorRegion corner{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 2, 2}};
  struct Case {
    std::string name;
    TensorRegion first;
    TensorRegion second;
    // Empty when the call must write the product; else the start of the expected text.
    std::string expected = {};
  };
  const std::vector<Case> cases = {
      {"the left factor first", rows, columns},
      {"the right factor first", columns, rows},
      {"a corner of x beside its last columns", corner, columns,
       "the left factor's inner indices in its order, from 0"},
      {"the rows of x twice", rows, rows, "the left factor's inner indices in its order, from 0"},
  };
  for (const Case& c : cases) {
    SquareProductCall call(c.first, c.second);
    const MismatchLog log = call.run();
    if (!c.expected.empty()) {
      ASSERT_EQ(log.total(), 1u) << c.name;
      EXPECT_TRUE(log.kept().front().expected.starts_with(c.expected))
          << c.name << ": " << log.kept().front().expected;
      EXPECT_EQ(call.output(0, 2), std::nullopt) << c.name;
      continue;
    }
    ASSERT_EQ(log.total(), 0u) << c.name << ": " << mismatch_text(log.kept().front());
    for (uint32_t row = 0; row < 2; ++row) {
      for (uint32_t column = 2; column < 4; ++column)
        EXPECT_EQ(call.output(row, column), call.finished(row, column)) << c.name;
    }
  }
}

// One product kernel call p = split_heads(x, 2) · w of x [1, 2, 32] and w [16, 16], whole
// shards of row-major storage: the left factor [2, 2, 16] holds at (head, row, column) the
// element x (0, row, 16 · head + column), which its tags name, or what `left_at` says.
class HeadSplitProductCall {
 public:
  static constexpr uint32_t kLeft = 0x1000;
  static constexpr uint32_t kRight = 0x2000;
  static constexpr uint32_t kOutput = 0x3000;

  // The x element (row, channel) the left factor holds at (head, row, column).
  using LeftAt = std::function<std::pair<uint32_t, uint32_t>(uint32_t, uint32_t, uint32_t)>;

  explicit HeadSplitProductCall(const LeftAt& left_at) {
    x_ = *graph_.host_input("x", {1, 2, 32});
    const ValueId w = *graph_.parameter("w", {16, 16});
    product_ = *graph_.gemm(*graph_.split_heads(x_, 2), w);
    mid::MidValue planned;
    planned.origin = product_;
    plan_.values.push_back(planned);
    program_.shards = {buffer(0, {2, 2, 16}), buffer(1, {16, 16}), buffer(2, {2, 2, 16})};
    run_.emplace(
        low::WorkProvenance{graph_.operations().back().id, mid::MidValueId(0),
                            low::WorkReason::OperatorKernel{}},
        kernel::TileKernelSpec::Gemm{
            .multiply = Precision::F16, .inner_block = 16, .output_columns = 16, .rows = 4},
        std::vector<low::KernelOperand>{{{whole(0)}}, {{whole(1)}}}, whole(2),
        MemorySpaceRequirements{});
    RunWriter writer(memory_);
    for (uint32_t head = 0; head < 2; ++head) {
      for (uint32_t row = 0; row < 2; ++row) {
        for (uint32_t column = 0; column < 16; ++column) {
          const auto [x_row, channel] = left_at(head, row, column);
          writer.element(kLeft + 2 * ((head * 2 + row) * 16 + column),
                         Tag{.width = 2,
                             .value = static_cast<uint32_t>(x_.index()),
                             .element = x_row * 32 + channel});
        }
      }
    }
    for (uint32_t element = 0; element < 256; ++element)
      writer.element(kRight + 2 * element,
                     Tag{.width = 2, .value = static_cast<uint32_t>(w.index()), .element = element});
  }

  MismatchLog run() {
    const ValueCatalog values(graph_, plan_);
    MismatchLog log(8);
    ViewTable views;
    execute_kernel(memory_, program_, values, sets_, views, AttentionStages(program_),
                   KernelCall{&*run_, kOutput, {kLeft, kRight}, 0, 0, "step 0"}, log);
    return log;
  }

  [[nodiscard]] std::optional<Tag> output(uint32_t element) const {
    return memory_.at(kOutput + 2 * element);
  }
  [[nodiscard]] Tag finished(uint32_t element) const {
    return Tag{.width = 2, .value = static_cast<uint32_t>(product_.index()), .element = element};
  }

 private:
  static low::LowShard buffer(uint32_t id, const std::vector<uint32_t>& dims) {
    low::LowShard shard;
    shard.id = low::LowShardId(id);
    shard.tensor_type = TensorType(TensorShape(dims), Precision::F16,
                                   Layout::row_major(TensorTiling::replicated(1)));
    for (uint16_t axis = 0; axis < dims.size(); ++axis)
      shard.extents.extents.push_back(ShardExtent{axis, 0, dims[axis], dims[axis]});
    return shard;
  }
  low::ShardView whole(uint32_t id) const {
    return low::ShardView{low::LowShardId(id), program_.shards[id].extents};
  }

  ComputeGraph graph_;
  mid::MidGraph plan_;
  ValueId x_;
  ValueId product_;
  low::LowProgram program_;
  std::optional<low::KernelRun> run_;
  InnerSets sets_;
  TaggedMemory memory_;
};

// The product reads the split's rows (head, row) and the head's columns as its inner indices,
// in the split's coordinates: the right elements make every element of p, finished. The heads
// in each other's place, or two columns of a head swapped, put products at other places and
// are reported.
TEST(HeadSplitProductCall, ReadsTheLeftFactorInTheSplitsCoordinates) {
  struct Case {
    std::string name;
    HeadSplitProductCall::LeftAt left_at;
    // Empty when the call must write the product; else the start of the expected text.
    std::string expected = {};
  };
  const std::vector<Case> cases = {
      {"each head in its place",
       [](uint32_t head, uint32_t row, uint32_t column) {
         return std::pair{row, 16 * head + column};
       }},
      {"the heads swapped",
       [](uint32_t head, uint32_t row, uint32_t column) {
         return std::pair{row, 16 * (1 - head) + column};
       },
       "the left factor's rows in the output's order"},
      {"the rows swapped",
       [](uint32_t head, uint32_t row, uint32_t column) {
         return std::pair{1 - row, 16 * head + column};
       },
       "the left factor's rows in the output's order"},
      {"columns 0 and 1 of head 1 swapped",
       [](uint32_t head, uint32_t row, uint32_t column) {
         return std::pair{row, 16 * head + (head == 1 && column < 2 ? 1 - column : column)};
       },
       "the left factor's rows each over its inner indices in one order"},
  };
  for (const Case& c : cases) {
    HeadSplitProductCall call(c.left_at);
    const MismatchLog log = call.run();
    if (!c.expected.empty()) {
      ASSERT_EQ(log.total(), 1u) << c.name;
      EXPECT_TRUE(log.kept().front().expected.starts_with(c.expected))
          << c.name << ": " << log.kept().front().expected;
      EXPECT_EQ(call.output(0), std::nullopt) << c.name;
      continue;
    }
    ASSERT_EQ(log.total(), 0u) << c.name << ": " << mismatch_text(log.kept().front());
    for (uint32_t element = 0; element < 64; ++element)
      EXPECT_EQ(call.output(element), call.finished(element)) << c.name << " " << element;
  }
}

// What the padding places of a factor hold before a product reads them.
enum class Pad : uint8_t { Zero, Undefined };

// One product kernel call p = x · w of x [3, 3] by w [3, 2], each stored padded to 4 along
// every axis it splits: x in a [4, 4] shard, w in a [4, 2] one, p in a [4, 2] one. The kernel
// multiplies the whole shards: row 3 of x makes p's padding row, and x's column 3 meets w's
// row 3 in every element (the inner padding). Each padding place of the factors holds what
// its case says.
class PaddedProductCall {
 public:
  static constexpr uint32_t kLeft = 0x1000;
  static constexpr uint32_t kRight = 0x2000;
  static constexpr uint32_t kOutput = 0x3000;

  struct Padding {
    Pad left_row = Pad::Zero;        // x's row 3, columns 0..2
    Pad left_inner = Pad::Zero;      // x's column 3, rows 0..2
    Pad left_corner = Pad::Zero;     // x at (3, 3)
    Pad right_inner = Pad::Zero;     // w's row 3
  };

  explicit PaddedProductCall(const Padding& padding) {
    const ValueId x = *graph_.host_input("x", {3, 3});
    const ValueId w = *graph_.parameter("w", {3, 2});
    product_ = *graph_.gemm(x, w);
    mid::MidValue planned;
    planned.origin = product_;
    plan_.values.push_back(planned);
    const TensorRegion left{ShardExtent{0, 0, 3, 4}, ShardExtent{1, 0, 3, 4}};
    const TensorRegion right{ShardExtent{0, 0, 3, 4}, ShardExtent{1, 0, 2, 2}};
    const TensorRegion output{ShardExtent{0, 0, 3, 4}, ShardExtent{1, 0, 2, 2}};
    program_.shards = {shard(0, {3, 3}, left), shard(1, {3, 2}, right), shard(2, {3, 2}, output)};
    run_.emplace(
        low::WorkProvenance{graph_.operations().back().id, mid::MidValueId(0),
                            low::WorkReason::OperatorKernel{}},
        kernel::TileKernelSpec::Gemm{
            .multiply = Precision::F16, .inner_block = 4, .output_columns = 2, .rows = 4},
        std::vector<low::KernelOperand>{{{low::ShardView{low::LowShardId(0), left}}},
                                        {{low::ShardView{low::LowShardId(1), right}}}},
        low::ShardView{low::LowShardId(2), output}, MemorySpaceRequirements{});
    RunWriter writer(memory_);
    for (uint32_t row = 0; row < 4; ++row) {
      for (uint32_t column = 0; column < 4; ++column) {
        const Pad pad = row == 3 ? (column == 3 ? padding.left_corner : padding.left_row)
                                 : padding.left_inner;
        put(writer, kLeft + 2 * (row * 4 + column), x, row * 3 + column, row < 3 && column < 3,
            pad);
      }
    }
    for (uint32_t row = 0; row < 4; ++row) {
      for (uint32_t column = 0; column < 2; ++column)
        put(writer, kRight + 2 * (row * 2 + column), w, row * 2 + column, row < 3,
            padding.right_inner);
    }
  }

  // Runs the call; the mismatches it reports.
  MismatchLog run() {
    const ValueCatalog values(graph_, plan_);
    MismatchLog log(8);
    ViewTable views;
    execute_kernel(memory_, program_, values, sets_, views, AttentionStages(program_),
                   KernelCall{&*run_, kOutput, {kLeft, kRight}, 0, 0, "step 0"}, log);
    return log;
  }

  // The tag at (row, column) of the output shard.
  [[nodiscard]] std::optional<Tag> output(uint32_t row, uint32_t column) const {
    return memory_.at(kOutput + 2 * (row * 2 + column));
  }
  [[nodiscard]] Tag finished(uint32_t row, uint32_t column) const {
    return Tag{
        .width = 2, .value = static_cast<uint32_t>(product_.index()), .element = row * 2 + column};
  }

 private:
  static low::LowShard shard(uint32_t id, std::vector<uint32_t> dims, const TensorRegion& extents) {
    low::LowShard shard;
    shard.id = low::LowShardId(id);
    shard.tensor_type =
        TensorType(std::move(dims), Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
    shard.extents = extents;
    return shard;
  }

  // Writes element `element` of `value` at `address` where the place is real, else the padding.
  static void put(RunWriter& writer, uint32_t address, ValueId value, uint32_t element,
                  bool real, Pad pad) {
    if (real)
      writer.element(address, Tag{.width = 2,
                                  .value = static_cast<uint32_t>(value.index()),
                                  .element = element});
    else if (pad == Pad::Zero)
      writer.element(address, Tag{.kind = Tag::Kind::Zero, .width = 2});
  }

  ComputeGraph graph_;
  mid::MidGraph plan_;
  ValueId product_;
  low::LowProgram program_;
  std::optional<low::KernelRun> run_;
  InnerSets sets_;
  TaggedMemory memory_;
};

// The product's padding row is the left factor's padding row times the right factor: zero
// where that row holds zeros (its place in the inner padding may hold anything the right
// factor's zero row multiplies), and nothing known where it was never written, which a later
// reader of the row then finds undefined. The real elements are finished either way.
TEST(PaddedProductCall, DerivesTheOutputPaddingRowFromTheLeftFactor) {
  struct Case {
    std::string name;
    PaddedProductCall::Padding padding;
    bool zero_row;
  };
  const std::vector<Case> cases = {
      {"all padding zero", {}, true},
      {"the left factor's padding row unwritten", {.left_row = Pad::Undefined}, false},
      {"only the corner unwritten, beside zeros of the right factor",
       {.left_corner = Pad::Undefined},
       true},
      {"the left factor's inner padding unwritten, beside zeros of the right factor",
       {.left_inner = Pad::Undefined},
       true},
  };
  for (const Case& c : cases) {
    PaddedProductCall call(c.padding);
    const MismatchLog log = call.run();
    ASSERT_EQ(log.total(), 0u) << c.name << ": " << mismatch_text(log.kept().front());
    for (uint32_t row = 0; row < 3; ++row) {
      for (uint32_t column = 0; column < 2; ++column)
        EXPECT_EQ(call.output(row, column), call.finished(row, column)) << c.name;
    }
    for (uint32_t column = 0; column < 2; ++column) {
      const std::optional<Tag> held = call.output(3, column);
      EXPECT_EQ(held ? std::optional(held->kind) : std::nullopt,
                c.zero_row ? std::optional(Tag::Kind::Zero) : std::nullopt)
          << c.name << ", column " << column;
    }
  }
}

// Every real element sums its row of x and column of w over the whole inner block: an inner
// padding index that neither factor holds zero at is summed into them, and the call is
// reported at the left factor's place and leaves the output undefined.
TEST(PaddedProductCall, ReportsInnerPaddingNeitherFactorHoldsZeroAt) {
  PaddedProductCall call({.left_inner = Pad::Undefined, .right_inner = Pad::Undefined});
  const MismatchLog log = call.run();
  ASSERT_EQ(log.total(), 1u);
  const Mismatch& mismatch = log.kept().front();
  EXPECT_EQ(mismatch.address, PaddedProductCall::kLeft + 2 * 3);
  EXPECT_EQ(mismatch.expected,
            "zero padding (inner index 3 past its 3) in the left or the right factor");
  EXPECT_EQ(mismatch.found, "undefined");
  EXPECT_EQ(call.output(0, 0), std::nullopt);
}

// The weighted-values stage of one attention task, a = attention(q, k, v) over one head of 2
// queries and `keys` keys of 4 columns, in one key block of 4 rows: the product of the task's
// weights with the value staging buffer [4, 4], then the merge into the result shard. The
// weights hold the task's scratch; the staging buffer holds, per position, what `value_at` says.
class WeightedValuesCall {
 public:
  static constexpr uint32_t kBlock = 4;
  static constexpr uint32_t kColumns = 4;
  static constexpr uint32_t kQueries = 2;
  static constexpr uint32_t kWeights = 0x1000;
  static constexpr uint32_t kValues = 0x2000;
  static constexpr uint32_t kScratch = 0x3000;

  // What a staging position holds: an element of q, k or v at (row, column), zero, or nothing.
  struct Held {
    enum class Kind : uint8_t { Value, Key, Zero, Undefined };
    Kind kind = Kind::Value;
    uint32_t row = 0;
    uint32_t column = 0;
  };

  explicit WeightedValuesCall(uint32_t keys) : keys_(keys) {
    const ValueId q = *graph_.host_input("q", {1, kQueries, kColumns});
    k_ = *graph_.host_input("k", {1, keys, kColumns});
    v_ = *graph_.host_input("v", {1, keys, kColumns});
    result_ = *graph_.flash_attention(q, k_, v_);
    mid::MidValue planned;
    planned.origin = result_;
    plan_.values.push_back(planned);
    program_.tile_count = 1;
    program_.shards = {shard(0, {1, kQueries, kColumns}), shard(1, {kQueries, kColumns}),
                       shard(2, {kQueries, kBlock + 16}), shard(3, {kBlock, kColumns})};
    const low::WorkProvenance provenance{graph_.operations().back().id, mid::MidValueId(0),
                                         low::WorkReason::OperatorKernel{}};
    program_.kernel_runs.emplace_back(
        provenance,
        kernel::TileKernelSpec::Gemm{.multiply = Precision::F16,
                                     .inner_block = kBlock,
                                     .output_columns = kColumns,
                                     .rows = kQueries},
        std::vector<low::KernelOperand>{{{view(2, {kQueries, kBlock})}},
                                        {{view(3, {kBlock, kColumns})}}},
        view(1, {kQueries, kColumns}), MemorySpaceRequirements{});
    program_.kernel_runs.emplace_back(
        provenance,
        kernel::TileKernelSpec::AttentionMerge{kQueries, kColumns, kColumns, kBlock, true, true},
        std::vector<low::KernelOperand>{{{view(1, {kQueries, kColumns})}},
                                        {{view(2, {kQueries, kBlock + 16})}}},
        view(0, {1, kQueries, kColumns}), MemorySpaceRequirements{});
    program_.tiles = {low::TileWorkList{0,
                                        {low::TileWork::Kernel(low::KernelRunId::from_index(0)),
                                         low::TileWork::Kernel(low::KernelRunId::from_index(1))}}};
    RunWriter writer(memory_);
    for (uint32_t i = 0; i < kQueries * (kBlock + 16); ++i)
      writer.element(kWeights + 2 * i, Tag{.kind = Tag::Kind::Attention,
                                           .width = 2,
                                           .value = static_cast<uint32_t>(result_.index()),
                                           .element = 0});
  }

  // Fills the staging buffer, row-major, then runs the product; the mismatches it reports.
  MismatchLog run(const std::function<Held(uint32_t row, uint32_t column)>& value_at) {
    {
      RunWriter writer(memory_);
      for (uint32_t row = 0; row < kBlock; ++row) {
        for (uint32_t column = 0; column < kColumns; ++column) {
          const Held held = value_at(row, column);
          const ValueId of = held.kind == Held::Kind::Key ? k_ : v_;
          if (held.kind == Held::Kind::Undefined)
            continue;
          writer.element(kValues + 2 * (row * kColumns + column),
                         held.kind == Held::Kind::Zero
                             ? Tag{.kind = Tag::Kind::Zero, .width = 2}
                             : Tag{.width = 2,
                                   .value = static_cast<uint32_t>(of.index()),
                                   .element = held.row * kColumns + held.column});
        }
      }
    }
    const ValueCatalog values(graph_, plan_);
    MismatchLog log(8);
    ViewTable views;
    InnerSets sets;
    execute_kernel(
        memory_, program_, values, sets, views, AttentionStages(program_),
        KernelCall{&program_.kernel_runs[0], kScratch, {kWeights, kValues}, 0, 0, "step 0"}, log);
    return log;
  }

  // The value's element (row, column) where it exists, zero in the rows past the keys.
  [[nodiscard]] Held in_place(uint32_t row, uint32_t column) const {
    if (row >= keys_)
      return Held{Held::Kind::Zero};
    return Held{Held::Kind::Value, row, column};
  }

 private:
  static low::LowShard shard(uint32_t id, std::vector<uint32_t> dims) {
    low::LowShard shard;
    shard.id = low::LowShardId(id);
    shard.tensor_type =
        TensorType(dims, Precision::F16, Layout::row_major(TensorTiling::replicated(1)));
    for (std::size_t axis = 0; axis < dims.size(); ++axis)
      shard.extents.extents.push_back(
          ShardExtent{static_cast<uint16_t>(axis), 0, dims[axis], dims[axis]});
    return shard;
  }
  static low::ShardView view(uint32_t id, std::vector<uint32_t> dims) {
    low::ShardView view{low::LowShardId(id), {}};
    for (std::size_t axis = 0; axis < dims.size(); ++axis)
      view.extents.extents.push_back(
          ShardExtent{static_cast<uint16_t>(axis), 0, dims[axis], dims[axis]});
    return view;
  }

  uint32_t keys_;
  ComputeGraph graph_;
  mid::MidGraph plan_;
  ValueId k_;
  ValueId v_;
  ValueId result_;
  low::LowProgram program_;
  TaggedMemory memory_;
};

// The product reads row j, column c of the value operand as the value's element (head, j, c):
// elements of the right head at other places are reported, and so is anything but zeros or the
// value's own elements in the rows past the keys, which a weight of 0 multiplies.
TEST(WeightedValuesCall, ReadsEveryValueElementAtItsPosition) {
  using Held = WeightedValuesCall::Held;
  struct Case {
    std::string name;
    uint32_t keys;
    std::function<std::optional<Held>(uint32_t, uint32_t)> change;
    // Empty when the call must pass; else the start of the expected text and the found one.
    std::string expected = {};
    std::string found = {};
  };
  const std::vector<Case> cases = {
      {"the value in place", 4, [](uint32_t, uint32_t) { return std::nullopt; }},
      {"zeros past 3 keys", 3, [](uint32_t, uint32_t) { return std::nullopt; }},
      {"the value transposed", 4,
       [](uint32_t row, uint32_t column) {
         return Held{Held::Kind::Value, column, row};
       },
       "value 2 element 1 byte 0/2 at (0, 0, 1) (the value at row 0, column 1)",
       "value 2 element 4 byte 0/2 at (0, 1, 0)"},
      {"the rows of the next block", 4,
       [](uint32_t row, uint32_t column) {
         return Held{Held::Kind::Value, (row + 1) % 4, column};
       },
       "value 2 element 0 byte 0/2 at (0, 0, 0) (the value at row 0, column 0)",
       "value 2 element 4 byte 0/2 at (0, 1, 0)"},
      {"the key's elements past 3 keys", 3,
       [](uint32_t row, uint32_t column) {
         return row == 3 ? std::optional(Held{Held::Kind::Key, 0, column}) : std::nullopt;
       },
       "zero or a finished element of value 2 (the value at row 3, column 0, past its 3 rows)",
       "value 1 element 0 byte 0/2 at (0, 0, 0)"},
      {"nothing past 3 keys", 3,
       [](uint32_t row, uint32_t) {
         return row == 3 ? std::optional(Held{Held::Kind::Undefined}) : std::nullopt;
       },
       "zero or a finished element of value 2 (the value at row 3, column 0, past its 3 rows)",
       "undefined"},
  };
  for (const Case& c : cases) {
    WeightedValuesCall call(c.keys);
    const MismatchLog log = call.run([&](uint32_t row, uint32_t column) {
      return c.change(row, column).value_or(call.in_place(row, column));
    });
    if (c.expected.empty()) {
      EXPECT_EQ(log.total(), 0u) << c.name << ": " << mismatch_text(log.kept().front());
      continue;
    }
    ASSERT_EQ(log.total(), 1u) << c.name;
    EXPECT_EQ(log.kept().front().expected, c.expected) << c.name;
    EXPECT_EQ(log.kept().front().found, c.found) << c.name;
  }
}

}  // namespace
}  // namespace vyx::execute
