/*
 * Checks when a schedule price is reused and when the cost model is asked again. A counting model
 * forwards each price request to the chip's own prices, and every test puts a `SchedulePrices`
 * over it, sends requests and compares both the answers and the number of calls. The requests
 * start from one small schedule over three values, of which the stages name two, so a change can
 * fall inside or outside what the key records.
 */
#include "vyx/codegen/mid/schedule_prices.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/codegen/mid/beam_test_support.h"

namespace vyx::codegen::mid {
namespace {

using stage::GridExpr;
using stage::Stage;
using stage::StageKernel;
using stage::StageMove;
using stage::StageView;
using Spec = ::vyx::codegen::kernel::TileKernelSpec;

// The chip's schedule prices, counted, with sharing declared as asked. Only schedule prices are
// asked of it here; the other prices are the chip's too.
class CountingChip final : public test_support::ChipPrices {
 public:
  explicit CountingChip(bool shares) : shares_(shares) {}

  [[nodiscard]] std::size_t calls() const { return calls_; }

  [[nodiscard]] std::optional<CostEstimate> selected_schedule_cost(
      std::span<const Stage> stages, std::span<const MidValue> values, uint16_t tile_count,
      CostEstimate planned) const override {
    ++calls_;
    return chip().selected_schedule_cost(stages, values, tile_count, planned);
  }
  [[nodiscard]] bool schedule_cost_reads_named_values() const override { return shares_; }

 private:
  bool shares_;
  // Mutable because the price override is const. The increment is not synchronised, so a test must
  // price from one thread.
  mutable std::size_t calls_ = 0;
};

constexpr uint16_t kTiles = 4;

// The id must equal the value's position in the table, because lookups index by it. Each value is
// its own allocation root and storage group, so none aliases another.
MidValue row_value(uint32_t id) {
  MidValue value;
  value.id = MidValueId::from_index(id);
  value.tensor_type = TensorType({kTiles, 16}, Precision::F16, Layout::row_sharded(kTiles));
  value.allocation_root = value.id;
  value.storage_group = value.id;
  return value;
}

StageView shard(uint32_t id, uint32_t index) {
  return StageView{MidValueId::from_index(id), GridExpr::affine(index), {}};
}

// Row 0 of value 0 is sent to row 1 of value 1 (tile 0 to tile 1), then a kernel runs on it.
std::vector<Stage> send_then_compute(uint32_t bytes = 32) {
  // The default 32 bytes are one whole row shard: 16 F16 elements of 2 bytes.
  return {Stage::Move{{StageMove{{}, shard(0, 0), shard(1, 1), {CopyGeometry{0, 0, bytes, {}}}}}},
          Stage::Compute{{StageKernel{{}, Spec::Gelu{}, {}, shard(1, 1), {}}}}};
}

// One price request. Value 2 is named by no stage.
struct Request {
  std::vector<Stage> stages = send_then_compute();
  std::vector<MidValue> values = {row_value(0), row_value(1), row_value(2)};
  uint16_t tile_count = kTiles;
  CostEstimate planned{500, 0, {}};
};

std::optional<CostEstimate> ask(SchedulePrices& prices, const Request& request) {
  return prices.price(request.stages, request.values, request.tile_count, request.planned);
}

TEST(SchedulePrices, SharesAPriceExactlyWhenEverythingItReadsIsEqual) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"the same request on a copy of the table", [](Request&) {}, true},
      {"a value no stage names",
       [](Request& r) {
         // Value 2 still resolves after both changes, so the table is used, and the key, which
         // records only values 0 and 1, stays equal.
         r.values[2].tile_offset = 3;
         r.values[2].tensor_type.format.layout =
             Layout::row_major(TensorTiling::replicated(kTiles));
       },
       true},
      {"a named value's layout",
       [](Request& r) {
         r.values[0].tensor_type.format.layout =
             Layout::row_major(TensorTiling::replicated(kTiles));
       },
       false},
      {"a named value's tile offset", [](Request& r) { r.values[1].tile_offset = 3; }, false},
      {"a named value's precision",
       [](Request& r) { r.values[0].tensor_type.format.precision = Precision::F32; }, false},
      {"a named value's allocation", [](Request& r) { r.values[1].allocation.alignment = 64; },
       false},
      {"the tile count", [](Request& r) { r.tile_count = 8; }, false},
      {"the planned estimate", [](Request& r) { r.planned.exchange_cycles = 1; }, false},
      {"the stages", [](Request& r) { r.stages = send_then_compute(16); }, false},
      {"a value no stage names whose layout does not resolve",
       [](Request& r) {
         // The shape has two axes, so axis 7 does not resolve and the request goes straight to the
         // model. Nothing is kept for it, so the last count below holds only if the chip refuses:
         // 2 calls, then 3.
         r.values[2].tensor_type.format.layout =
             Layout::row_major(TensorTiling::sharded(TensorAxis::FromStart(7), kTiles));
       },
       false},
  };
  const cost::Vyx21CostModel chip;
  const Request base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = base;
    c.change(request);
    const std::optional<CostEstimate> fresh = chip.selected_schedule_cost(
        request.stages, request.values, request.tile_count, request.planned);

    // A new model and table per case leave the base request's price as the only one to reuse. The
    // model is declared first because `prices` borrows it.
    const CountingChip model(true);
    SchedulePrices prices(model);
    ASSERT_EQ(ask(prices, base),
              chip.selected_schedule_cost(base.stages, base.values, base.tile_count, base.planned));
    ASSERT_EQ(model.calls(), 1u);
    EXPECT_EQ(ask(prices, request), fresh);
    // Calls here and after the repeat are 1 and 1 for a shared price, 2 and 2 for a price under a
    // new key, 2 and 3 for a refusal.
    EXPECT_EQ(model.calls(), c.shared ? 1u : 2u);
    // A price once computed is kept; a refusal is asked for again.
    EXPECT_EQ(ask(prices, request), fresh);
    EXPECT_EQ(model.calls(), (c.shared ? 1u : 2u) + (fresh ? 0u : 1u));
  }
}

TEST(SchedulePrices, AModelThatDoesNotDeclareSharingIsAskedEveryTime) {
  const CountingChip model(false);
  SchedulePrices prices(model);
  const Request request;
  const std::optional<CostEstimate> first = ask(prices, request);
  // A refusal is asked again even with sharing on, so two calls prove something only if the
  // request has a price.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ask(prices, request), first);
  EXPECT_EQ(model.calls(), 2u);
}

TEST(SchedulePrices, ARefusedScheduleWritesTheModelsLinesEachTime) {
  // The kernel writes a value beyond the table: the chip refuses it with one line.
  const CountingChip model(true);
  SchedulePrices prices(model);
  Request request;
  // Id 9 lies beyond the three-value table. The key records it as absent and every layout still
  // resolves, so the request does go through the price table.
  Stage move = Stage::Move{{StageMove{{}, shard(1, 1), shard(9, 0), {CopyGeometry{0, 0, 32, {}}}}}};
  request.stages.push_back(std::move(move));
  testing::internal::CaptureStderr();
  const std::optional<CostEstimate> first = ask(prices, request);
  const std::string once = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  const std::optional<CostEstimate> second = ask(prices, request);
  const std::string again = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, std::nullopt);
  // Without this, two silent refusals would pass the comparison below.
  EXPECT_FALSE(once.empty());
  EXPECT_EQ(again, once);
  EXPECT_EQ(model.calls(), 2u);
}

}  // namespace
}  // namespace vyx::codegen::mid
