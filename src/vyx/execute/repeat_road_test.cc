// Repeats through the whole road: every shard a loop carries is bound to its own storage, and a
// loop never writes over a value that is still needed after it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/codegen/layout.h"
#include "vyx/execute/executor.h"
#include "vyx/execute/road.h"
#include "vyx/support/debug_text.h"

namespace vyx::execute {
namespace repeat_road {
namespace {

using namespace vyx::codegen;

// A byte range of one tile's memory.
struct PlacedRange {
  uint16_t tile = 0;
  uint32_t start = 0;
  uint32_t end = 0;

  // The ranges are half-open, so neighbours do not overlap: [0, 128) and [128, 256) on one tile
  // fail 128 < 128. Ranges on different tiles never overlap, whatever their addresses.
  [[nodiscard]] bool overlaps(const PlacedRange& other) const {
    return tile == other.tile && start < other.end && other.start < end;
  }
};

// A shard without an address, or without a byte size, is recorded as a test failure and the helper
// goes on with 0 in its place. The range returned is then meaningless, but the test has failed
// already.
PlacedRange placed_range(const RoadProducts& products, low::LowShardId id) {
  const low::LowShard& shard = products.program.shards.at(id.index());
  const std::optional<uint32_t> address = products.placement.address_of(id);
  EXPECT_TRUE(address.has_value()) << "shard " << id.index() << " is not placed";
  const auto bytes = physical_shard_bytes(shard.extents, shard.tensor_type.format.precision);
  EXPECT_TRUE(bytes.has_value());
  const uint32_t start = address.value_or(0);
  return PlacedRange{shard.tile, start, start + static_cast<uint32_t>(bytes.value_or(0))};
}

// Scans the program's values and takes the first entry for `value`. When there is none it returns
// an empty list, over which a caller's loops check nothing, so the failure has to be recorded
// here.
std::vector<low::LowShardId> value_shards(const RoadProducts& products, mid::MidValueId value) {
  for (const low::LowValue& entry : products.program.values) {
    if (entry.value == value)
      return entry.shards;
  }
  ADD_FAILURE() << "value " << value.index() << " has no shards";
  return {};
}

// The planned repeat operations, in plan order.
std::vector<const mid::MidOperation*> planned_repeats(const RoadProducts& products) {
  std::vector<const mid::MidOperation*> repeats;
  for (const mid::MidOperation& operation : products.plan.operations) {
    if (operation.kind.is<mid::MidOperationKind::Repeat>())
      repeats.push_back(&operation);
  }
  return repeats;
}

// The operation must be a repeat, as those from planned_repeats are, because the pointer from
// get_if is dereferenced unchecked.
const mid::MidRepeat& repeat_of(const mid::MidOperation& operation) {
  return operation.kind.get_if<mid::MidOperationKind::Repeat>()->repeat;
}

// The repeat runs of one planned repeat on every tile, in tile order: the `index`-th repeat
// item of each top-level list.
std::vector<const low::RepeatRun*> runs_of(const RoadProducts& products, std::size_t index) {
  std::vector<const low::RepeatRun*> runs;
  for (const low::TileWorkList& list : products.program.tiles) {
    // Counts the repeats of this tile's list only, starting again on each tile. A tile with too
    // few repeats adds no run, so the result can be shorter than the tile list.
    std::size_t seen = 0;
    for (const low::TileWorkRef& work : products.program.work(list)) {
      const auto* repeat = work.get_if<low::TileWorkRef::Repeat>();
      // The count rises only on repeat items, since the null check comes first. With index 1, a
      // list of kernel, repeat, copy, repeat skips the first repeat (seen 0) and takes the second
      // (seen 1).
      if (repeat != nullptr && seen++ == index)
        runs.push_back(repeat->run);
    }
  }
  return runs;
}

// Every byte range the loop's steps write: kernel outputs, copy destinations and the
// destinations the tile receives in exchange phases, its body's and its own.
std::vector<PlacedRange> written_by_loop(const RoadProducts& products, const low::RepeatRun& run) {
  std::vector<PlacedRange> written;
  const uint16_t tile = run.body.tile;
  for (const low::TileWorkRef& work : products.program.work(run.body)) {
    if (const auto* kernel = work.get_if<low::TileWorkRef::Kernel>()) {
      written.push_back(placed_range(products, kernel->run->output.shard));
    } else if (const auto* copy = work.get_if<low::TileWorkRef::LocalCopy>()) {
      written.push_back(placed_range(products, copy->copy->destination));
    } else if (const auto* exchange = work.get_if<low::TileWorkRef::Exchange>()) {
      // A phase lists transfers for other tiles too, so each destination is kept only if its shard
      // lies on the run's own tile.
      const low::ExchangePhase* phase = products.program.find_phase(exchange->phase);
      for (const low::LogicalExchange& transfer : phase->transfers) {
        for (const low::ShardView& destination : transfer.destinations) {
          if (products.program.shards.at(destination.shard.index()).tile == tile)
            written.push_back(placed_range(products, destination.shard));
        }
      }
    }
  }
  // The carried value's storage counts as written even when no step names the argument's shard as
  // its output, because an iteration leaves its result at that address for the next one.
  for (const low::RepeatCarried& carried : run.carried)
    written.push_back(placed_range(products, carried.argument));
  return written;
}

// A refused compilation is recorded with its stage and comes back as nullopt. It cannot use ASSERT
// here, which needs a function returning void, so the caller decides whether to stop or go on.
std::optional<RoadProducts> compiled(const ComputeGraph& graph, const PipelineConfig& config) {
  auto products = compile(graph, config);
  if (!products) {
    ADD_FAILURE() << products.error().stage << " failed: " << products.error().error;
    return std::nullopt;
  }
  return std::move(*products);
}

// A loop body that multiplies the carried value by the invariant weight.
ComputeGraph::RepeatResult times_weight(RegionBuilder& body, const RepeatArguments& arguments) {
  // The weight must be square for the result to be carried again: [32, 128] times [128, 128] is
  // [32, 128], the shape the next iteration takes.
  return std::vector<ValueId>{*body.gemm(arguments.carried.at(0), arguments.invariants.at(0))};
}

TEST(RepeatRoad, EveryCarriedShardOnATileIsBoundToItsOwnInitialShard) {
  // The planner lays the GELU result out one row per shard, eight shards a tile: the loop of a
  // tile must carry all eight, each from the initial shard of its own row.
  ComputeGraph graph;
  // The 32 rows over the four tiles configured below make eight rows a tile.
  const ValueId x = *graph.host_input("x", {32, 128});
  const ValueId w = *graph.parameter("w", {128, 128});
  const auto results = graph.repeat(2, {*graph.gelu(x)}, {w}, {}, times_weight);
  ASSERT_TRUE(results.has_value());
  ASSERT_TRUE(graph.set_outputs(*results).has_value());
  PipelineConfig config(4);
  config.automatic_inputs[x] = Precision::F16;
  config.automatic_inputs[w] = Precision::F16;
  const std::optional<RoadProducts> compilation = compiled(graph, config);
  ASSERT_TRUE(compilation.has_value());
  const RoadProducts& products = *compilation;

  const auto repeats = planned_repeats(products);
  ASSERT_EQ(repeats.size(), 1u);
  // The body's first argument stands for the carried value. Its shards over all tiles are what the
  // runs together have to bind.
  const mid::MidValueId argument = repeat_of(*repeats[0]).body.arguments.at(0);
  const std::vector<low::LowShardId> arguments = value_shards(products, argument);
  const auto runs = runs_of(products, 0);
  // One run for each of the four tiles: a tile without the loop would otherwise be missed by the
  // checks below.
  ASSERT_EQ(runs.size(), 4u);
  bool several_on_a_tile = false;
  for (const low::RepeatRun* run : runs) {
    const uint16_t tile = run->body.tile;
    std::vector<low::LowShardId> expected;
    // The copy keeps the order of the value's shards, and the comparison with `bound` depends on
    // it: a shard left out, bound twice or bound in another order fails.
    std::ranges::copy_if(arguments, std::back_inserter(expected), [&](low::LowShardId shard) {
      return products.program.shards.at(shard.index()).tile == tile;
    });
    several_on_a_tile = several_on_a_tile || expected.size() > 1;
    std::vector<low::LowShardId> bound;
    for (const low::RepeatCarried& carried : run->carried) {
      bound.push_back(carried.argument);
      const low::LowShard& initial = products.program.shards.at(carried.initial.index());
      const low::LowShard& shard = products.program.shards.at(carried.argument.index());
      EXPECT_EQ(initial.extents, shard.extents) << "tile " << tile;
      // Initial, argument and result share one address, so the first iteration reads the initial
      // value where it lies and each later one reads the result before it, with no copy between.
      EXPECT_EQ(products.placement.address_of(carried.initial),
                products.placement.address_of(carried.argument))
          << "tile " << tile;
      EXPECT_EQ(products.placement.address_of(carried.result),
                products.placement.address_of(carried.argument))
          << "tile " << tile;
    }
    EXPECT_EQ(bound, expected) << "tile " << tile;
    // Every row is live for the whole loop, so no two may share storage.
    for (std::size_t i = 0; i < bound.size(); ++i) {
      // Starting at i + 1 takes each pair once and never sets a shard against itself, which would
      // overlap. Eight shards give 28 pairs.
      for (std::size_t j = i + 1; j < bound.size(); ++j) {
        EXPECT_FALSE(placed_range(products, bound[i]).overlaps(placed_range(products, bound[j])))
            << "tile " << tile << ": shards " << bound[i].index() << " and " << bound[j].index();
      }
    }
  }
  // Guards the test's premise: with one row on each tile, a loop that bound a single shard would
  // pass everything above.
  EXPECT_TRUE(several_on_a_tile) << "the plan no longer puts several rows on one tile";
  const ExecutionReport report =
      execute(graph, products, {.held_at_end = parameter_values(products)});
  EXPECT_TRUE(report.clean()) << report.text();
}

// How a value that a loop starts from stays needed after it, or does not.
enum class Afterwards { Output, InputAndOutput, EarlierRepeatOutput, ReadLater, Dead };

// The name goes into the trace, since the cases share one test and a failure must tell which one
// it came from.
struct AfterwardsCase {
  std::string name;
  Afterwards afterwards;
};

// y = x · w on two tiles, a loop of two iterations from y (or from x, or from an earlier
// loop's result), and whatever keeps its initial value alive.
struct LoopFromValue {
  ComputeGraph graph;
  PipelineConfig config{2};
  // The value the loop under test starts from.
  ValueId initial;

  explicit LoopFromValue(Afterwards afterwards) {
    const ValueId x = *graph.host_input("x", {32, 128});
    const ValueId w = *graph.parameter("w", {128, 128});
    const ValueId y = *graph.gemm(x, w);
    std::vector<ValueId> outputs;
    // The loop starts from y unless the case replaces it. With EarlierRepeatOutput the graph holds
    // two loops, and the one under test is the second.
    initial = y;
    if (afterwards == Afterwards::InputAndOutput)
      initial = x;
    if (afterwards == Afterwards::EarlierRepeatOutput)
      initial = graph.repeat(2, {y}, {w}, {}, times_weight)->at(0);
    const ValueId result = graph.repeat(2, {initial}, {w}, {}, times_weight)->at(0);
    outputs.push_back(result);
    // In ReadLater the later product is the output and the initial value is not, so only that read
    // keeps it alive. Dead adds nothing, which leaves the loop's result as the only output.
    if (afterwards == Afterwards::ReadLater)
      outputs.push_back(*graph.gemm(initial, w));
    else if (afterwards != Afterwards::Dead)
      outputs.push_back(initial);
    EXPECT_TRUE(graph.set_outputs(outputs).has_value());
    config.automatic_inputs[x] = Precision::F16;
    config.automatic_inputs[w] = Precision::F16;
  }
};

// Each case is checked in three ways: no write of the loop touches the initial value's bytes, the
// loop's results lie apart from them, and execution finds the expected contents.
TEST(RepeatRoad, ALoopNeverWritesAnInitialValueThatIsStillNeeded) {
  const AfterwardsCase cases[] = {
      {"the initial value is an output", Afterwards::Output},
      {"the initial value is a graph input that is also an output", Afterwards::InputAndOutput},
      {"the initial value is an earlier loop's result that is an output",
       Afterwards::EarlierRepeatOutput},
      {"the initial value is read by a later operation", Afterwards::ReadLater},
  };
  for (const AfterwardsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopFromValue loop(c.afterwards);
    const std::optional<RoadProducts> compilation = compiled(loop.graph, loop.config);
    // The failure is recorded already, so the remaining cases still run.
    if (!compilation)
      continue;
    const RoadProducts& products = *compilation;
    const auto repeats = planned_repeats(products);
    ASSERT_FALSE(repeats.empty());
    // The loop under test is built last and, in the two-loop case, reads the first loop's result,
    // so it is the last repeat of the plan.
    const mid::MidOperation& repeat = *repeats.back();
    const std::vector<low::LowShardId> kept = value_shards(products, repeat.inputs.at(0));
    const std::vector<low::LowShardId> results = value_shards(products, repeat.results.at(0));
    // Without shards to keep, the overlap loops below would pass without comparing anything.
    ASSERT_FALSE(kept.empty());
    // The index counts repeats on each tile's own list, so this relies on every tile running all
    // planned repeats in plan order.
    for (const low::RepeatRun* run : runs_of(products, repeats.size() - 1)) {
      for (const PlacedRange& written : written_by_loop(products, *run)) {
        for (const low::LowShardId shard : kept) {
          EXPECT_FALSE(placed_range(products, shard).overlaps(written))
              << "tile " << written.tile << " writes [" << written.start << ", " << written.end
              << ") over shard " << shard.index();
        }
      }
    }
    // The results outlive the loop just as the kept value does, so they need storage of their own
    // even where no step of the body was seen writing there.
    for (const low::LowShardId shard : kept) {
      for (const low::LowShardId result : results) {
        EXPECT_FALSE(placed_range(products, shard).overlaps(placed_range(products, result)))
            << "shards " << shard.index() << " and " << result.index();
      }
    }
    const ExecutionReport report =
        execute(loop.graph, products, {.held_at_end = parameter_values(products)});
    EXPECT_TRUE(report.clean()) << report.text();
  }
}

// The counterpart of the test above: when nothing else needs the initial value, the loop must take
// over its storage instead of working in a copy.
TEST(RepeatRoad, ALoopFromAValueNeededNowhereElseWorksInItsStorage) {
  const LoopFromValue loop(Afterwards::Dead);
  const std::optional<RoadProducts> compilation = compiled(loop.graph, loop.config);
  ASSERT_TRUE(compilation.has_value());
  const RoadProducts& products = *compilation;
  const auto repeats = planned_repeats(products);
  ASSERT_EQ(repeats.size(), 1u);
  for (const low::RepeatRun* run : runs_of(products, 0)) {
    for (const low::RepeatCarried& carried : run->carried) {
      // The definition is checked as well as the address, since a copy made for the loop could
      // share the result's address too.
      const low::LowShard& initial = products.program.shards.at(carried.initial.index());
      EXPECT_TRUE(initial.definition.is<low::ShardDefinition::Value>())
          << "the loop carries its value in a copy: " << vyx::debug_text(initial.definition);
      EXPECT_EQ(products.placement.address_of(carried.initial),
                products.placement.address_of(carried.result));
    }
  }
  // No copy precedes the loop: its tiles' lists hold the product's work and the loop only.
  for (const low::TileWorkList& list : products.program.tiles) {
    const auto& work = list.work;
    // Finds the tile's only loop. The raw work items are searched, not the resolved ones, because
    // the item just before the loop is wanted next.
    const auto loop_item = std::ranges::find_if(
        work, [](const low::TileWork& item) { return item.repeat_run().has_value(); });
    ASSERT_NE(loop_item, work.end());
    // A loop that opens the list has no item before it, and std::prev of begin would be invalid.
    if (loop_item != work.begin()) {
      EXPECT_FALSE(std::prev(loop_item)->local_copy().has_value()) << "tile " << list.tile;
    }
  }
  const ExecutionReport report =
      execute(loop.graph, products, {.held_at_end = parameter_values(products)});
  EXPECT_TRUE(report.clean()) << report.text();
}

// A loop carried from the parameter h0 [64, 64] over three iterated weights, its result the only
// output: nothing reads h0 after the loop, but the next run of the program does.
struct LoopFromAParameter {
  ComputeGraph graph;
  PipelineConfig config;

  explicit LoopFromAParameter(uint16_t tiles) : config(tiles) {
    const ValueId h0 = *graph.parameter("h0", {64, 64});
    // One weight for each of the three iterations, so the loop computes h0 · w0 · w1 · w2, and the
    // square shapes keep the carried value at [64, 64].
    std::vector<ValueId> weights;
    for (int i = 0; i < 3; ++i)
      weights.push_back(*graph.parameter("w" + std::to_string(i), {64, 64}));
    const ValueSequenceId iterated = *graph.value_sequence("w", weights);
    const auto results = graph.repeat(
        3, {h0}, {}, {iterated},
        [](RegionBuilder& body, const RepeatArguments& arguments) -> ComputeGraph::RepeatResult {
          return std::vector<ValueId>{
              *body.gemm(arguments.carried.at(0), arguments.iterated.at(0))};
        });
    // The && keeps a failed repeat from being dereferenced. EXPECT is used because a constructor
    // cannot hold a fatal assertion.
    EXPECT_TRUE(results.has_value() && graph.set_outputs(*results).has_value());
    for (const GraphInput& input : graph.inputs())
      config.automatic_inputs[input.value] = Precision::F16;
  }
};

TEST(RepeatRoad, ALoopNeverWritesOverAParameter) {
  // On one tile h0 and the result must fit side by side in a single memory; with more tiles each
  // holds only some of the shards.
  for (const uint16_t tiles : {1, 4, 16}) {
    SCOPED_TRACE(fmt::format("{} tiles", tiles));
    const LoopFromAParameter loop(tiles);
    const std::optional<RoadProducts> compilation = compiled(loop.graph, loop.config);
    ASSERT_TRUE(compilation.has_value());
    const RoadProducts& products = *compilation;
    // The checks need the plan's own value id, which is looked up by the input's name.
    const auto h0 = std::ranges::find(products.plan.inputs, "h0", &mid::MidInput::name);
    ASSERT_NE(h0, products.plan.inputs.end());
    const auto repeats = planned_repeats(products);
    ASSERT_EQ(repeats.size(), 1u);
    for (const low::LowShardId shard : value_shards(products, h0->value)) {
      // Compares h0 with the loop's final result only. Writes by the steps in between are left to
      // the execution below, which requires h0 to be intact at the end.
      for (const low::LowShardId result : value_shards(products, repeats[0]->results.at(0))) {
        EXPECT_FALSE(placed_range(products, shard).overlaps(placed_range(products, result)))
            << "shards " << shard.index() << " and " << result.index();
      }
    }
    // Keeping h0 apart from the carried value takes extra storage, which the plan's estimate has
    // to cover. An empty text means that every tile stays within it.
    EXPECT_EQ(placed_beyond_estimate(products), "");
    // After the run, h0's bytes still hold h0 for the next one.
    const ExecutionReport report =
        execute(loop.graph, products, {.mismatch_limit = 16, .held_at_end = {h0->value}});
    EXPECT_TRUE(report.clean()) << report.text();
  }
}

}  // namespace
}  // namespace repeat_road
}  // namespace vyx::execute
