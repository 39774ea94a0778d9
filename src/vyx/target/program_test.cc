/*
 * Checks that tile programs behave as plain values: a copy equals its original, and a change deep
 * inside a nested loop stays in the copy and is seen by the comparison.
 */
#include "vyx/target/program.h"

#include <variant>

#include <gtest/gtest.h>

namespace vyx::target {
namespace {

RepeatStep loop_with_patched_exchange() {
  ExchangeStep exchange;
  exchange.active = true;
  exchange.incoming_base = 0x60000;
  exchange.program = PlacedExchangeRow{0x4D000, {0x41800003, 0x43A00000}};
  // Word 1 of the program is rewritten on each pass, with one value for each of the three
  // iterations.
  exchange.repeat_patches = {ExchangePatch{1, PlacedExchangeRow{0x4D100, {1, 2, 3}}}};

  ComputeStep compute;
  compute.symbol = "vyx_stack_gelu";
  // Index 0 selects the loop's only pointer, so iteration 2 writes to 0x60000 + 2 * 256 + 8 =
  // 0x60208.
  compute.output_address = TileAddress::RepeatPointer{0, 8};
  compute.input_addresses = {TileAddress::Absolute{0x60000}};

  RepeatStep loop;
  loop.count = 3;
  loop.iterated_pointers = {RepeatPointer{0x60000, 256}};
  loop.body = {exchange, compute, CheckpointStep{4, 1, {}}};
  return loop;
}

TEST(TileProgramTest, CopiesAreDeepAndComparedThroughNestedLoops) {
  const TileProgram original{7, {loop_with_patched_exchange(), ExchangeStep{}}};
  TileProgram copy = original;
  EXPECT_EQ(copy, original);

  // Change a word deep inside the loop body: only the copy changes.
  auto& loop = std::get<RepeatStep>(copy.steps[0].value);
  auto& exchange = std::get<ExchangeStep>(loop.body[0].value);
  exchange.repeat_patches[0].values.words[2] = 9;
  EXPECT_NE(copy, original);
  const auto& original_loop = std::get<RepeatStep>(original.steps[0].value);
  EXPECT_EQ(std::get<ExchangeStep>(original_loop.body[0].value).repeat_patches[0].values.words[2],
            3u);

  // Only the pointer offset differs, 8 against 12, so the comparison has to reach into the address
  // variant.
  TileProgram other_address = original;
  std::get<ComputeStep>(std::get<RepeatStep>(other_address.steps[0].value).body[1].value)
      .output_address = TileAddress::RepeatPointer{0, 12};
  EXPECT_NE(other_address, original);
}

}  // namespace
}  // namespace vyx::target
