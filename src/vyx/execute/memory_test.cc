#include "vyx/execute/memory.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/random.h"

namespace vyx::execute {
namespace {

Tag element_of(uint32_t value, uint32_t element, uint8_t width = 2) {
  return Tag{.kind = Tag::Kind::Element, .width = width, .value = value, .element = element};
}

TEST(TaggedMemory, ARowMajorShardIsOneRun) {
  TaggedMemory memory;
  {
    RunWriter writer(memory);
    for (uint32_t e = 0; e < 4096; ++e)
      writer.element(0x1000 + 2 * e, element_of(7, e));
  }
  EXPECT_EQ(memory.run_count(), 1u);
  EXPECT_EQ(memory.at(0x1000 + 2 * 100 + 1),
            (Tag{.width = 2, .byte = 1, .value = 7, .element = 100}));
  EXPECT_EQ(memory.at(0x1000 + 2 * 4096), std::nullopt);
}

TEST(TaggedMemory, ElementsAStrideApartStayOneRun) {
  TaggedMemory memory;
  {
    RunWriter writer(memory);
    // A column of a 64-wide row-major matrix, stored contiguously.
    for (uint32_t r = 0; r < 32; ++r)
      writer.element(4 * r, element_of(3, r * 64 + 5, 4));
  }
  EXPECT_EQ(memory.run_count(), 1u);
  EXPECT_EQ(memory.at(4 * 31 + 3),
            (Tag{.width = 4, .byte = 3, .value = 3, .element = 31 * 64 + 5}));
}

TEST(TaggedMemory, AWriteInsideARunSplitsItAndAClearLeavesAGap) {
  TaggedMemory memory;
  memory.write(0, vyx::execute::Run{.length = 64, .first = element_of(1, 0), .stride = 1});
  memory.write(10, vyx::execute::Run{.length = 4, .first = element_of(2, 9), .stride = 1});
  memory.clear(40, 8);
  EXPECT_EQ(memory.at(9), (Tag{.width = 2, .byte = 1, .value = 1, .element = 4}));
  EXPECT_EQ(memory.at(10), element_of(2, 9));
  EXPECT_EQ(memory.at(13), (Tag{.width = 2, .byte = 1, .value = 2, .element = 10}));
  EXPECT_EQ(memory.at(14), element_of(1, 7));
  EXPECT_EQ(memory.at(40), std::nullopt);
  EXPECT_EQ(memory.at(47), std::nullopt);
  EXPECT_EQ(memory.at(48), element_of(1, 24));
  const auto runs = memory.read(8, 40);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].address, 8u);
  EXPECT_EQ(runs[0].run.length, 2u);
  EXPECT_EQ(runs[2].address, 14u);
  EXPECT_EQ(runs[2].run.length, 26u);
}

TEST(TaggedMemory, AMovedCopyKeepsTagsAndGaps) {
  TaggedMemory memory;
  memory.write(100, vyx::execute::Run{.length = 6, .first = element_of(4, 2), .stride = 1});
  memory.write(200,
               vyx::execute::Run{.length = 16, .first = Tag{.kind = Tag::Kind::Zero}, .stride = 1});
  // Copies [98, 108): two undefined bytes, the three elements, two undefined bytes.
  memory.write_moved(memory.read(98, 10), 98, 200, 10);
  EXPECT_EQ(memory.at(200), std::nullopt);
  EXPECT_EQ(memory.at(202), element_of(4, 2));
  EXPECT_EQ(memory.at(207), (Tag{.width = 2, .byte = 1, .value = 4, .element = 4}));
  EXPECT_EQ(memory.at(208), std::nullopt);
  EXPECT_EQ(memory.at(210), Tag{.kind = Tag::Kind::Zero});
}

TEST(TaggedMemory, ARunCutInsideAnElementContinuesFromItsByte) {
  const vyx::execute::Run run{.length = 12, .first = element_of(5, 10, 4), .stride = 3};
  const vyx::execute::Run rest = run.from(6);
  EXPECT_EQ(rest.length, 6u);
  EXPECT_EQ(rest.first, (Tag{.width = 4, .byte = 2, .value = 5, .element = 13}));
  EXPECT_EQ(rest.at(2), (Tag{.width = 4, .byte = 0, .value = 5, .element = 16}));
}

TEST(TaggedMemory, TextsNameValueElementByteIterationAndInnerSet) {
  InnerSets sets;
  const uint32_t low = sets.of_indices({0, 1, 2, 3});
  const uint32_t high = sets.of_indices({6, 7});
  const Tag tag{.width = 2,
                .byte = 1,
                .iteration = 1,
                .value = 3,
                .element = 17,
                .inner = *sets.join(low, high)};
  EXPECT_EQ(tag_text(tag, &sets),
            "value 3 element 17 byte 1/2 iteration 1 partial over inner [0, 4) [6, 8)");
  EXPECT_EQ(tag_text(std::optional<Tag>()), "undefined");
  EXPECT_EQ(tag_text(Tag{.kind = Tag::Kind::Zero}), "zero");
}

TEST(TaggedMemory, ElementsWrittenOneByOneMergeOnlyWhereTheyContinueARun) {
  struct Case {
    std::string name;
    std::vector<Tag> elements;
    std::size_t runs;
  };
  const Tag zero{.kind = Tag::Kind::Zero, .width = 2};
  Tag other_iteration = element_of(1, 3);
  other_iteration.iteration = 1;
  Tag partial = element_of(1, 3);
  partial.inner = 1;
  // Attention scratch: one tag per element, the head's.
  const Tag scratch{.kind = Tag::Kind::Attention, .width = 4, .value = 5, .element = 2};
  Tag other_head = scratch;
  other_head.element = 3;
  const std::vector<Case> cases = {
      {"consecutive elements", {element_of(1, 0), element_of(1, 1), element_of(1, 2)}, 1},
      {"a stride of 64", {element_of(1, 5), element_of(1, 69), element_of(1, 133)}, 1},
      {"a falling stride", {element_of(1, 9), element_of(1, 7), element_of(1, 5)}, 1},
      {"a stride that changes", {element_of(1, 0), element_of(1, 1), element_of(1, 3)}, 2},
      {"an element twice", {element_of(1, 4), element_of(1, 4), element_of(1, 4)}, 3},
      {"another value", {element_of(1, 0), element_of(1, 1), element_of(2, 2)}, 2},
      {"another iteration", {element_of(1, 1), element_of(1, 2), other_iteration}, 2},
      {"a partial", {element_of(1, 1), element_of(1, 2), partial}, 2},
      {"another width", {element_of(1, 0, 4), element_of(1, 1, 4), element_of(1, 2, 2)}, 2},
      {"zeros", {zero, zero, zero}, 1},
      {"scratch of one head", {scratch, scratch, scratch}, 1},
      {"scratch of two heads", {scratch, scratch, other_head, other_head}, 2},
      {"zeros then elements then zeros", {zero, zero, element_of(1, 0), element_of(1, 1), zero}, 3},
      {"elements wrapping past the last number",
       {element_of(1, UINT32_MAX - 1), element_of(1, UINT32_MAX), element_of(1, 0)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedMemory memory;
    std::vector<std::pair<uint32_t, Tag>> placed;
    {
      RunWriter writer(memory);
      uint32_t address = 64;
      for (const Tag& tag : c.elements) {
        writer.element(address, tag);
        placed.emplace_back(address, tag);
        address += tag.width;
      }
    }
    EXPECT_EQ(memory.run_count(), c.runs);
    // Every byte holds its element's byte, whatever the runs.
    for (const auto& [address, tag] : placed) {
      for (uint8_t b = 0; b < tag.width; ++b) {
        Tag expected = tag;
        if (tag.kind != Tag::Kind::Zero)
          expected.byte = b;
        EXPECT_EQ(memory.at(address + b), expected) << address + b;
      }
    }
  }
}

// Writes, clears and moves that start, end and cut anywhere against runs, elements and each
// other: every byte holds what the last operation on it put there, however the runs were cut
// and merged on the way, and the runs stay sorted, disjoint and non-empty.
TEST(TaggedMemory, EveryByteHoldsWhatTheLastOperationOnItPutThere) {
  constexpr uint32_t kBytes = 256;
  for (const uint64_t seed : {1u, 2u, 3u}) {
    Rng random(seed);
    TaggedMemory memory;
    std::vector<std::optional<Tag>> model(kBytes);
    for (uint32_t step = 0; step < 400; ++step) {
      const uint32_t address = random.inclusive<uint32_t>(0, kBytes - 1);
      const uint32_t length = random.inclusive<uint32_t>(0, std::min(kBytes - address, 40u));
      const uint32_t kind = random.inclusive<uint32_t>(0, 3);
      if (kind == 0) {
        memory.clear(address, length);
        for (uint32_t b = 0; b < length; ++b)
          model[address + b].reset();
        continue;
      }
      if (kind == 1) {
        // A move of a range to an overlapping or distant place, as a copy row does it.
        const uint32_t to = random.inclusive<uint32_t>(0, kBytes - length);
        const auto runs = memory.read(address, length);
        memory.write_moved(runs, address, to, length);
        const std::vector<std::optional<Tag>> moved(model.begin() + address,
                                                    model.begin() + address + length);
        std::ranges::copy(moved, model.begin() + to);
        continue;
      }
      const vyx::execute::Run run{
          .length = length,
          .first = kind == 2
                       ? Tag{.kind = Tag::Kind::Zero}
                       : element_of(random.inclusive<uint32_t>(1, 2),
                                    random.inclusive<uint32_t>(0, 8), random.boolean() ? 2 : 4),
          .stride = static_cast<int32_t>(random.inclusive<uint32_t>(0, 2)) - 1};
      vyx::execute::Run placed = run;
      placed.first.byte = static_cast<uint8_t>(random.index(placed.first.width));
      if (kind == 2)
        placed = run;
      memory.write(address, placed);
      for (uint32_t b = 0; b < length; ++b)
        model[address + b] = placed.at(b);
    }
    EXPECT_EQ(memory.bytes(0, kBytes), model) << "seed " << seed;
    const auto runs = memory.read(0, kBytes);
    EXPECT_EQ(runs.size(), memory.run_count()) << "seed " << seed;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_GT(runs[i].run.length, 0u) << "seed " << seed;
      if (i > 0) {
        EXPECT_GE(runs[i].address, runs[i - 1].address + runs[i - 1].run.length) << "seed " << seed;
      }
    }
  }
}

// Runs of two widths, ascending and descending strides and a zero run, with gaps between and
// after them and three bytes cleared from `cleared` on (inside the first run).
TaggedMemory mixed_memory(uint32_t cleared) {
  TaggedMemory memory;
  memory.write(0, vyx::execute::Run{.length = 40, .first = element_of(1, 0), .stride = 1});
  memory.write(40, vyx::execute::Run{.length = 12, .first = element_of(2, 7, 4), .stride = -2});
  memory.write(60, vyx::execute::Run{.length = 8, .first = Tag{.kind = Tag::Kind::Zero}});
  memory.write(68, vyx::execute::Run{.length = 6, .first = element_of(3, 1), .stride = 64});
  memory.clear(cleared, 3);
  return memory;
}

TEST(ReadTags, AnswerEveryByteOfTheRangeAsTheMemoryDoes) {
  const TaggedMemory memory = mixed_memory(20);
  // From inside the first run to past the last one, asked forwards, backwards and at random.
  const ReadTags tags(memory, 5, 75);
  for (uint32_t address = 5; address < 80; ++address)
    EXPECT_EQ(tags.at(address), memory.at(address)) << address;
  for (uint32_t address = 80; address-- > 5;)
    EXPECT_EQ(tags.at(address), memory.at(address)) << address;
  for (const uint32_t address : {71u, 6u, 45u, 21u, 79u, 60u, 5u, 52u})
    EXPECT_EQ(tags.at(address), memory.at(address)) << address;
  EXPECT_EQ(tags.run_at(55), nullptr);
  ASSERT_NE(tags.run_at(41), nullptr);
  EXPECT_EQ(tags.run_at(41)->address, 40u);
}

// An element is held whole where one run holds it and every byte answers as that element's:
// asked at every address of runs of several widths and strides, a zero run and gaps, for the
// element found there and for others.
TEST(ReadTags, HoldAWholeElementOnlyWhereOneRunAnswersEveryByteOfIt) {
  const TaggedMemory memory = mixed_memory(21);
  const ReadTags tags(memory, 0, 80);
  uint32_t held = 0;
  uint32_t refused = 0;
  for (uint32_t address = 0; address < 80; ++address) {
    std::vector<Tag> asked = {element_of(1, address / 2), element_of(2, 7, 4), element_of(3, 65),
                              Tag{.kind = Tag::Kind::Zero, .width = 2}};
    if (const auto found = tags.at(address))
      asked.push_back(found->first_byte());
    for (const Tag& tag : asked) {
      bool every_byte = true;
      for (uint8_t b = 0; b < tag.width; ++b) {
        Tag expected = tag;
        if (tag.kind == Tag::Kind::Element)
          expected.byte = b;
        every_byte = every_byte && tags.at(address + b) == expected;
      }
      const PlacedRun* run = tags.run_at(address);
      const bool one_run = run != nullptr && uint64_t{address} + tag.width <=
                                                 uint64_t{run->address} + run->run.length;
      const bool answer = tags.holds_element(address, tag);
      EXPECT_EQ(answer, every_byte && one_run) << address << ": " << tag_text(tag);
      (answer ? held : refused) += 1;
    }
  }
  // The clear cuts element 10 after its first byte: one run holds that byte alone.
  EXPECT_FALSE(tags.holds_element(20, element_of(1, 10)));
  // Elements inside runs, cut by the cleared gap and at the runs' ends, held and refused.
  EXPECT_GT(held, 20u);
  EXPECT_GT(refused, 100u);
}

TEST(InnerSets, PartialsJoinInAnyOrderAndNeverTwice) {
  InnerSets sets;
  const uint32_t a = sets.of_indices({0, 1});
  const uint32_t b = sets.of_indices({2, 3});
  const uint32_t c = sets.of_indices({4, 5});
  // c + a first leaves a gap that b fills.
  const auto ca = sets.join(c, a);
  ASSERT_TRUE(ca);
  EXPECT_FALSE(sets.whole(*ca, 6));
  const auto all = sets.join(*ca, b);
  ASSERT_TRUE(all);
  EXPECT_TRUE(sets.whole(*all, 6));
  EXPECT_EQ(all, sets.join(b, *sets.join(a, c)));
  // A partial summed twice is refused.
  EXPECT_EQ(sets.join(*ca, a), std::nullopt);
  EXPECT_EQ(sets.join(*all, sets.of_indices({5})), std::nullopt);
}

TEST(InnerSets, AJoinAskedAgainAnswersAsTheFirstTime) {
  InnerSets sets;
  const uint32_t a = sets.of_indices({0, 1});
  const uint32_t b = sets.of_indices({2, 3});
  const auto ab = sets.join(a, b);
  ASSERT_TRUE(ab);
  // The same pair right away, reversed, after another pair, and a refused pair twice.
  EXPECT_EQ(sets.join(a, b), ab);
  EXPECT_EQ(sets.join(b, a), ab);
  EXPECT_EQ(sets.join(a, a), std::nullopt);
  EXPECT_EQ(sets.join(a, a), std::nullopt);
  EXPECT_EQ(sets.join(b, a), ab);
  EXPECT_EQ(sets.text(*ab), "[0, 4)");
}

// The bytes with every zero as one tag: a zero is zero whichever write's width its run kept.
std::vector<std::optional<Tag>> zeros_as_zero(std::vector<std::optional<Tag>> bytes) {
  for (std::optional<Tag>& byte : bytes) {
    if (byte && byte->kind == Tag::Kind::Zero)
      byte = Tag{.kind = Tag::Kind::Zero};
  }
  return bytes;
}

// Elements written through a RunWriter, in address order or not, with gaps and overlaps, into
// memory that holds something already: every byte holds what writing the elements one by one
// in the order given would leave, after a zero fill of the range where the writer has one. The
// bytes between stretches of elements keep what they held, and so do those outside the range.
TEST(RunWriter, LeavesWhatWritingEachElementInTurnLeaves) {
  constexpr uint32_t kBytes = 256;
  constexpr uint32_t kRange = 64;
  constexpr uint32_t kRangeBytes = 128;
  for (const uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    Rng random(seed);
    for (uint32_t trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial);
      TaggedMemory memory;
      // Old contents: elements of value 9, a zero run and undefined bytes.
      memory.write(0, vyx::execute::Run{.length = 100, .first = element_of(9, 0), .stride = 1});
      memory.write(
          150, vyx::execute::Run{.length = 60, .first = Tag{.kind = Tag::Kind::Zero}, .stride = 1});
      std::vector<std::optional<Tag>> model = memory.bytes(0, kBytes);
      const bool ranged = random.boolean();
      const uint8_t width = random.boolean() ? 2 : 4;
      // Elements on their slots in rising or shuffled order, some slots skipped, now and then
      // one off its slot (overlapping its neighbours).
      std::vector<std::pair<uint32_t, Tag>> writes;
      const uint32_t first = ranged ? kRange : random.inclusive<uint32_t>(0, 32);
      const uint32_t last = ranged ? kRange + kRangeBytes : kBytes;
      uint32_t element = random.inclusive<uint32_t>(0, 20);
      const uint32_t stride = random.inclusive<uint32_t>(1, 3);
      for (uint32_t address = first; address + width <= last; address += width) {
        if (random.inclusive<uint32_t>(0, 5) == 0)
          continue;
        const uint32_t at = random.inclusive<uint32_t>(0, 30) == 0 && address + width + 1 <= last
                                ? address + 1
                                : address;
        const Tag tag = random.inclusive<uint32_t>(0, 7) == 0
                            ? Tag{.kind = Tag::Kind::Zero, .width = width}
                            : element_of(1, element, width);
        writes.emplace_back(at, tag);
        element += stride;
      }
      if (random.boolean()) {
        for (std::size_t i = writes.size(); i > 1; --i)
          std::swap(writes[i - 1], writes[random.index(i)]);
      }
      {
        std::optional<RunWriter> writer;
        if (ranged)
          writer.emplace(memory, kRange, kRangeBytes);
        else
          writer.emplace(memory);
        for (const auto& [address, tag] : writes)
          writer->element(address, tag);
      }
      if (ranged)
        std::fill(model.begin() + kRange, model.begin() + kRange + kRangeBytes,
                  Tag{.kind = Tag::Kind::Zero});
      for (const auto& [address, tag] : writes) {
        for (uint8_t b = 0; b < tag.width; ++b) {
          Tag byte = tag;
          byte.byte = b;
          model[address + b] = byte;
        }
      }
      ASSERT_EQ(zeros_as_zero(memory.bytes(0, kBytes)), zeros_as_zero(model));
    }
  }
}

}  // namespace
}  // namespace vyx::execute
