#include "vyx/codegen/kernel/materialize.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <vector>

#include "vyx/codegen/kernel/kernel_test_support.h"

namespace vyx::codegen::kernel {

void PrintTo(const KernelMaterializationError& error, std::ostream* os) {
  *os << debug_text(error);
}

namespace {

using test_support::HandProgram;
using test_support::kHandF16;
using Spec = TileKernelSpec;
using target::TileAddress;
using Absolute = target::TileAddress::Absolute;
using Pointer = target::TileAddress::RepeatPointer;
using Addresses = std::map<low::LowShardId, uint32_t>;
using Overrides = std::map<low::LowShardId, TileAddress>;

// A GELU over 64 elements of 4096-element shards, starting `first` elements into the row: input
// shard 0, output shard 1, both F16, so the view starts 2 * first bytes into each shard.
struct MaterializeGeluFixture {
  HandProgram hand;
  low::KernelRun run;
  KernelBuildPlan plan;

  explicit MaterializeGeluFixture(uint32_t first = 0)
      : run(hand.run(Spec::Gelu{}, {kHandF16}, kHandF16,
                     TensorRegion{ShardExtent{0, first, first + 64, first + 64}})) {
    for (low::LowShard& shard : hand.program.shards)
      shard.extents = test_support::flat_region(4096);
    hand.program.kernel_runs.push_back(run);
    hand.program.tiles[0].work.push_back(low::TileWork::Kernel(low::KernelRunId::from_index(0)));
    plan = KernelBuildPlan::from_program(hand.program).value();
  }

  [[nodiscard]] Result<target::ComputeStep, KernelMaterializationError> materialize(
      const Addresses& addresses, const Overrides& overrides = {}) const {
    low::SpanMemo spans;
    return materialize_kernel_run(run, hand.program.shards, spans, PlacedShardAddresses(addresses),
                                  plan, overrides);
  }
};

std::optional<KernelMaterializationError> failure(
    const Result<target::ComputeStep, KernelMaterializationError>& result) {
  if (result.has_value())
    return std::nullopt;
  return result.error();
}

const low::LowShardId kInput = low::LowShardId::from_index(0);
const low::LowShardId kOutput = low::LowShardId::from_index(1);

TEST(KernelRunMaterialization, AddressesArePlacedBasesPlusTheViewOffset) {
  const MaterializeGeluFixture gelu(64);  // 0x80 bytes into each shard
  const auto step = gelu.materialize({{kInput, 0x60000}, {kOutput, 0x70000}});
  ASSERT_TRUE(step.has_value()) << failure(step)->message();
  EXPECT_EQ(step->symbol, "vyx_stack_gelu_tanh_approx_f16");
  EXPECT_EQ(step->output_address, TileAddress(Absolute{0x70080}));
  EXPECT_EQ(step->input_addresses, (std::vector<TileAddress>{Absolute{0x60080}}));
  EXPECT_EQ(step->arguments, std::vector<uint32_t>{64});
  EXPECT_EQ(step->profile, target::StepProfile{});
}

TEST(KernelRunMaterialization, OverridesReplaceThePlacedBaseOfTheirShardOnly) {
  const MaterializeGeluFixture gelu(16);  // 32 bytes in
  const auto step =
      gelu.materialize({{kInput, 0x60000}, {kOutput, 0x70000}}, {{kInput, Pointer{1, 16}}});
  ASSERT_TRUE(step.has_value()) << failure(step)->message();
  EXPECT_EQ(step->input_addresses, (std::vector<TileAddress>{Pointer{1, 48}}));
  EXPECT_EQ(step->output_address, TileAddress(Absolute{0x70020}));

  // An overridden shard needs no placed address.
  const auto unplaced_input = gelu.materialize({{kOutput, 0x70000}}, {{kInput, Pointer{0, 0}}});
  ASSERT_TRUE(unplaced_input.has_value());
  EXPECT_EQ(unplaced_input->input_addresses, (std::vector<TileAddress>{Pointer{0, 32}}));
}

TEST(KernelRunMaterialization, AShardInNeitherMapIsUnplaced) {
  MaterializeGeluFixture gelu;
  // Renumber the output to shard 7 so that the text names it.
  while (gelu.hand.program.shards.size() < 8)
    gelu.hand.shard(kHandF16, test_support::flat_region(64));
  gelu.hand.program.shards[7] = gelu.hand.program.shards[1];
  gelu.hand.program.shards[7].id = low::LowShardId::from_index(7);
  gelu.run.output.shard = low::LowShardId::from_index(7);

  const auto result = gelu.materialize({{kInput, 0x60000}, {kOutput, 0x70000}});
  ASSERT_EQ(failure(result),
            KernelMaterializationError(KernelMaterializationError::UnplacedShard{7}));
  EXPECT_EQ(result.error().message(), "shard 7 has no assigned address");
}

TEST(KernelRunMaterialization, OffsetsPastThirtyTwoBitsOverflow) {
  const MaterializeGeluFixture gelu(8);  // 16 bytes in
  EXPECT_EQ(failure(gelu.materialize({{kInput, 0xFFFFFFF0}, {kOutput, 0x70000}})),
            KernelMaterializationError(KernelMaterializationError::AddressOverflow{}));
  EXPECT_EQ(failure(gelu.materialize({{kInput, 0x60000}, {kOutput, 0x70000}},
                                     {{kOutput, Pointer{2, 0xFFFFFFF0}}})),
            KernelMaterializationError(KernelMaterializationError::AddressOverflow{}));
  EXPECT_EQ(add_address_offset(Absolute{0xFFFFFFEF}, 16), TileAddress(Absolute{0xFFFFFFFF}));
  EXPECT_EQ(KernelMaterializationError(KernelMaterializationError::AddressOverflow{}).message(),
            "placed kernel address overflowed");
}

TEST(KernelRunMaterialization, AFragmentedViewFailsBeforeTheAddressLookup) {
  // A 32-column view of a [2, 64] row-major shard is two byte ranges.
  MaterializeGeluFixture gelu;
  low::LowShard& input = gelu.hand.program.shards[0];
  input.tensor_type = TensorType({2, 64}, kHandF16);
  input.extents = TensorRegion{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 64, 64}};
  gelu.run.inputs[0].views[0].extents =
      TensorRegion{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 32, 32}};

  // The fragmented shard has no address: the fragmentation is still what is reported.
  const auto result = gelu.materialize({{kOutput, 0x70000}});
  ASSERT_EQ(failure(result),
            KernelMaterializationError(KernelMaterializationError::FragmentedView{0, 2}));
  EXPECT_EQ(result.error().message(), "kernel operand view of shard 0 has 2 physical byte spans");
}

TEST(KernelRunMaterialization, AnUnavailableKernelFailsInTheCallBeforeAnyAddress) {
  HandProgram hand;
  const low::KernelRun add =
      hand.run(Spec::Add{}, {kHandF16, kHandF16}, kHandF16, test_support::flat_region(64));
  const KernelBuildPlan plan = KernelBuildPlan::from_program(HandProgram().program).value();
  low::SpanMemo spans;
  const auto result = materialize_kernel_run(add, hand.program.shards, spans, {}, plan, {});
  ASSERT_EQ(failure(result),
            KernelMaterializationError(KernelAbiError(KernelAbiError::Unavailable{Spec::Add{}})));
  EXPECT_EQ(result.error().message(),
            KernelAbiError(KernelAbiError::Unavailable{Spec::Add{}}).message());
}

// One span store kept over a tile's runs must give every run what a fresh store gives it: the
// same view again, a view of the same shape in a shard that starts elsewhere, the same absolute
// view in a shard that starts elsewhere (another shape), and a fragmented view, which fails each
// time though its spans are kept.
TEST(KernelRunMaterialization, AKeptSpanStoreResolvesEveryViewAsAFreshOne) {
  struct Case {
    const char* label;
    TensorType type;
    TensorRegion shard;
    TensorRegion view;
    // The input's address, or none for a fragmented view.
    std::optional<uint32_t> input;
  };
  const TensorType flat({1U << 16}, kHandF16);
  const TensorType rows({2, 64}, kHandF16);
  const auto extent = [](uint32_t start, uint32_t end) { return ShardExtent{0, start, end, end}; };
  const TensorRegion two_rows{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 64, 64}};
  const std::vector<Case> cases = {
      {"first 64 elements", flat, TensorRegion{extent(0, 4096)}, TensorRegion{extent(0, 64)},
       0x60000},
      {"next 64 elements", flat, TensorRegion{extent(0, 4096)}, TensorRegion{extent(64, 128)},
       0x60080},
      {"first 64 again", flat, TensorRegion{extent(0, 4096)}, TensorRegion{extent(0, 64)}, 0x60000},
      {"the next 64's shape in a later shard", flat, TensorRegion{extent(1024, 5120)},
       TensorRegion{extent(1088, 1152)}, 0x60080},
      {"that view in a shard from 0", flat, TensorRegion{extent(0, 4096)},
       TensorRegion{extent(1088, 1152)}, 0x60880},
      {"half of each of two rows", rows, two_rows,
       TensorRegion{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 32, 32}}, std::nullopt},
      {"the second row", rows, two_rows,
       TensorRegion{ShardExtent{0, 1, 2, 2}, ShardExtent{1, 0, 64, 64}}, 0x60080},
      {"half of each of two rows again", rows, two_rows,
       TensorRegion{ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 32, 32}}, std::nullopt},
      {"the second row again", rows, two_rows,
       TensorRegion{ShardExtent{0, 1, 2, 2}, ShardExtent{1, 0, 64, 64}}, 0x60080},
  };
  const Addresses addresses{{kInput, 0x60000}, {kOutput, 0x70000}};
  MaterializeGeluFixture gelu;
  low::SpanMemo kept;
  for (const Case& c : cases) {
    low::LowShard& input = gelu.hand.program.shards[0];
    input.tensor_type = c.type;
    input.extents = c.shard;
    gelu.run.inputs[0].views[0].extents = c.view;

    const auto fresh = gelu.materialize(addresses);
    const auto reused = materialize_kernel_run(gelu.run, gelu.hand.program.shards, kept,
                                               PlacedShardAddresses(addresses), gelu.plan, {});
    EXPECT_EQ(reused, fresh) << c.label;
    if (c.input) {
      ASSERT_TRUE(reused.has_value()) << c.label << ": " << failure(reused)->message();
      EXPECT_EQ(reused->input_addresses, (std::vector<TileAddress>{Absolute{*c.input}})) << c.label;
      EXPECT_EQ(reused->output_address, TileAddress(Absolute{0x70000})) << c.label;
    } else {
      EXPECT_EQ(failure(reused),
                KernelMaterializationError(KernelMaterializationError::FragmentedView{0, 2}))
          << c.label;
    }
  }
  // Each shape is kept once: the first 64 (the output's too), the next 64 (also in the later
  // shard), 1088 on, and the two of the rows.
  EXPECT_EQ(kept.kept_views(), std::size_t{5});
}

// The flat table answers as the placement's map does: shards with addresses (0 among them),
// gaps between them, shards past the last, and an empty map.
TEST(KernelRunMaterialization, PlacedShardAddressesAnswerAsTheirMap) {
  const std::vector<Addresses> maps = {
      {{low::LowShardId::from_index(0), 0},
       {low::LowShardId::from_index(2), 0x60000},
       {low::LowShardId::from_index(5), 0xFFFFFFFF}},
      {{low::LowShardId::from_index(3), 0x40000}},
      {},
      // A sparse id far past the others: answered without a table as large as the id.
      {{low::LowShardId::from_index(1), 0x50000},
       {low::LowShardId::from_index(0xFFFFFFF0), 0x44000}},
  };
  for (const Addresses& map : maps) {
    const PlacedShardAddresses table(map);
    for (const uint32_t index : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFEFu, 0xFFFFFFF0u}) {
      const low::LowShardId shard = low::LowShardId::from_index(index);
      const auto placed = map.find(shard);
      EXPECT_EQ(table.find(shard),
                placed == map.end() ? std::nullopt : std::optional<uint32_t>(placed->second))
          << "shard " << index << " of a map of " << map.size();
    }
  }
}

}  // namespace
}  // namespace vyx::codegen::kernel
