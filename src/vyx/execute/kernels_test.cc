#include "vyx/execute/kernels.h"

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
    execute_kernel(memory_, program_, values, sets_, views,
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
        memory_, program_, values, sets_, views,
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

}  // namespace
}  // namespace vyx::execute
