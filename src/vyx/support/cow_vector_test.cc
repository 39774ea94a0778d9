#include "vyx/support/cow_vector.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/support/assert_test_support.h"
#include "vyx/support/parallel.h"

namespace vyx {
namespace {

using List = CowVector<std::string>;
constexpr std::size_t kChunk = List::chunk_size();

// Elements that own heap memory, so a chunk written while still shared shows up under the
// sanitizers as well as in the values.
std::string item(std::size_t i) {
  return "element number " + std::to_string(i);
}

List list_of(std::size_t count) {
  List list;
  for (std::size_t i = 0; i < count; ++i)
    list.push_back(item(i));
  return list;
}

std::vector<std::string> model_of(std::size_t count) {
  std::vector<std::string> model;
  for (std::size_t i = 0; i < count; ++i)
    model.push_back(item(i));
  return model;
}

// Which of the chunks of a list of `count` elements two lists share.
std::vector<bool> shared_chunks(const List& a, const List& b, std::size_t count) {
  std::vector<bool> shared;
  for (std::size_t i = 0; i < count; i += kChunk)
    shared.push_back(a.shares_chunk_of(i, b));
  return shared;
}

TEST(CowVector, CopySharesEveryChunkAndReadingKeepsThemShared) {
  const std::size_t count = 3 * kChunk + 5;
  List original = list_of(count);
  List copy = original;
  // Reads through non-const lists: iteration, ranges algorithms and const access.
  std::size_t seen = 0;
  for (const std::string& element : copy)
    seen += element.empty() ? 0 : 1;
  EXPECT_EQ(seen, count);
  EXPECT_EQ(std::ranges::find(original, item(count - 1)) - original.begin(),
            static_cast<std::ptrdiff_t>(count - 1));
  EXPECT_EQ(std::as_const(copy)[kChunk], item(kChunk));
  EXPECT_EQ(std::as_const(copy).back(), item(count - 1));
  EXPECT_EQ(shared_chunks(original, copy, count), std::vector<bool>(4, true));
  EXPECT_EQ(copy.to_vector(), model_of(count));
}

// A change through either list clones exactly the chunk it touches; the other list keeps its
// element and every other chunk stays shared.
TEST(CowVector, ChangeClonesOnlyTheTouchedChunkInEitherDirection) {
  const std::size_t count = 3 * kChunk + 5;
  struct Case {
    std::size_t index;
    std::size_t chunk;
  };
  const Case cases[] = {{0, 0}, {kChunk - 1, 0}, {kChunk, 1}, {2 * kChunk + 1, 2}, {count - 1, 3}};
  for (const Case& c : cases) {
    for (const bool change_copy : {true, false}) {
      SCOPED_TRACE(testing::Message() << "index " << c.index << ", change copy " << change_copy);
      List original = list_of(count);
      List copy = original;
      List& changed = change_copy ? copy : original;
      const List& kept = change_copy ? original : copy;
      changed[c.index] = "changed";

      EXPECT_EQ(kept.to_vector(), model_of(count));
      std::vector<std::string> expected = model_of(count);
      expected[c.index] = "changed";
      EXPECT_EQ(changed.to_vector(), expected);
      std::vector<bool> shared(4, true);
      shared[c.chunk] = false;
      EXPECT_EQ(shared_chunks(original, copy, count), shared);
    }
  }
}

// A cloned chunk still shares every element but the one changed, and an append to a copy shares
// the elements already in the last chunk: neither copies an element it does not change.
TEST(CowVector, ClonedChunksShareTheElementsTheyDoNotChange) {
  const std::size_t count = kChunk + 5;
  List original = list_of(count);
  List copy = original;
  copy[kChunk + 2] = "changed";
  copy.push_back("appended");
  EXPECT_FALSE(copy.shares_chunk_of(kChunk, original));
  for (std::size_t i = 0; i < count; ++i)
    EXPECT_EQ(copy.shares_element_of(i, original), i != kChunk + 2) << "element " << i;
  EXPECT_FALSE(copy.shares_element_of(count, original));
  EXPECT_EQ(original.to_vector(), model_of(count));
  EXPECT_EQ(original, list_of(count));
  EXPECT_NE(copy, original);
}

// A copy borrows the elements of the chunks it cloned: they outlive every other list that held
// them, and a copy changed again and again keeps no line of earlier chunks behind it.
TEST(CowVector, BorrowedElementsOutliveTheirListAndAreTakenOver) {
  const std::size_t count = 2 * kChunk + 3;
  List copy;
  {
    List original = list_of(count);
    copy = original;
    copy[1] = "changed";
    copy.push_back("appended");
    EXPECT_EQ(copy.origin_line_of(1), 1U);
  }
  // The original is gone: the borrowed elements of chunk 0 and of the last chunk still read
  // (under the sanitizers, a freed one would be reported here).
  std::vector<std::string> expected = model_of(count);
  expected[1] = "changed";
  expected.push_back("appended");
  EXPECT_EQ(copy.to_vector(), expected);

  // The next change takes the borrowed elements over and lets the origin go, keeping their
  // addresses.
  const std::string* borrowed = &std::as_const(copy)[2];
  copy[0] = "changed too";
  expected[0] = "changed too";
  EXPECT_EQ(copy.origin_line_of(0), 0U);
  EXPECT_EQ(&std::as_const(copy)[2], borrowed);
  EXPECT_EQ(copy.to_vector(), expected);

  // Copy, change the copy, keep the copy: a line of origins never grows past its bound, however
  // often, and each list keeps its elements.
  const std::size_t longest = List::longest_origin_line();
  List list = list_of(count);
  std::vector<std::string> model = model_of(count);
  std::size_t longest_seen = 0;
  for (std::size_t round = 0; round < 10 * longest; ++round) {
    List next = list;
    next[round % 3] = "round " + std::to_string(round);
    model[round % 3] = "round " + std::to_string(round);
    list = std::move(next);
    longest_seen = std::max(longest_seen, list.origin_line_of(0));
    ASSERT_EQ(list.to_vector(), model) << "round " << round;
  }
  EXPECT_EQ(longest_seen, longest);

  // While every generation of copies is still held, each keeps its own elements, also across
  // the copy that starts a new line.
  std::vector<List> generations = {list_of(kChunk)};
  std::vector<std::vector<std::string>> models = {model_of(kChunk)};
  for (std::size_t round = 0; round < 2 * longest + 1; ++round) {
    List next = generations.back();
    next[round % kChunk] = "generation " + std::to_string(round);
    models.push_back(models.back());
    models.back()[round % kChunk] = "generation " + std::to_string(round);
    generations.push_back(std::move(next));
    EXPECT_EQ(generations.back().origin_line_of(0), (round + 1) % (longest + 1));
  }
  for (std::size_t round = 0; round < generations.size(); ++round)
    EXPECT_EQ(generations[round].to_vector(), models[round]) << "generation " << round;
  // Dropping the ancestors leaves the youngest whole.
  const List youngest = generations.back();
  generations.clear();
  EXPECT_EQ(youngest.to_vector(), models.back());
}

TEST(CowVector, SoleOwnerChangesInPlace) {
  List list = list_of(4 * kChunk + 1);
  const std::string* before = &std::as_const(list)[3];
  list[3] = "changed";
  list.back() = "last";
  EXPECT_EQ(&std::as_const(list)[3], before);
  EXPECT_EQ(list[3], "changed");
  EXPECT_EQ(list[4 * kChunk], "last");

  // Once the only other holder is gone, the chunk is the list's own again.
  List copy = list;
  copy = List{};
  list[4] = "again";
  EXPECT_EQ(&std::as_const(list)[3], before);
}

// Appending to a copy clones only a shared, partly filled last chunk; a full last chunk stays
// shared and the copy starts a new one.
TEST(CowVector, AppendingToACopyLeavesTheOriginalAlone) {
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, 2 * kChunk, 2 * kChunk + 7}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    List original = list_of(count);
    List copy = original;
    copy.push_back("appended");
    copy.emplace_back(3, 'x');

    EXPECT_EQ(original.size(), count);
    EXPECT_EQ(original.to_vector(), model_of(count));
    std::vector<std::string> expected = model_of(count);
    expected.push_back("appended");
    expected.emplace_back(3, 'x');
    EXPECT_EQ(copy.to_vector(), expected);
    const std::size_t full_chunks = count / kChunk;
    for (std::size_t c = 0; c < full_chunks; ++c) {
      EXPECT_TRUE(copy.shares_chunk_of(c * kChunk, original)) << "chunk " << c;
    }
    if (count % kChunk != 0) {
      EXPECT_FALSE(copy.shares_chunk_of(count - 1, original));
    }
  }
}

// Appends, copies and changes interleaved, against std::vector: every snapshot keeps what the
// list held when it was taken.
TEST(CowVector, GrowsLikeAVectorAndSnapshotsKeepTheirContents) {
  List list;
  std::vector<std::string> model;
  std::vector<std::pair<List, std::vector<std::string>>> snapshots;
  for (std::size_t i = 0; i < 10 * kChunk + 3; ++i) {
    list.push_back(item(i));
    model.push_back(item(i));
    if (i % 5 == 0) {
      list[i / 2] += "!";
      model[i / 2] += "!";
    }
    if (i % 7 == 0)
      snapshots.emplace_back(list, model);
  }
  EXPECT_EQ(list.size(), model.size());
  EXPECT_EQ(list.to_vector(), model);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), model);
  for (const auto& [snapshot, expected] : snapshots)
    ASSERT_EQ(snapshot.to_vector(), expected);
}

TEST(CowVector, EqualityComparesElementsWhetherSharedOrNot) {
  const std::size_t count = 2 * kChunk + 3;
  const List a = list_of(count);
  const List shared = a;
  const List built = list_of(count);
  List changed = a;
  changed[kChunk + 2] = "changed";
  List longer = a;
  longer.push_back("more");
  EXPECT_EQ(a, shared);
  EXPECT_EQ(a, built);
  EXPECT_NE(a, changed);
  EXPECT_NE(a, longer);
  EXPECT_EQ(List{}, List(std::vector<std::string>{}));
  EXPECT_EQ(List({"x", "y"}), List(std::vector<std::string>{"x", "y"}));
  changed[kChunk + 2] = item(kChunk + 2);
  EXPECT_EQ(a, changed) << "equal again once the element is restored";
}

TEST(CowVector, StartsWithComparesThePrefixWhetherSharedOrNot) {
  const std::size_t count = 2 * kChunk + 3;
  const List prefix = list_of(count);
  List appended = prefix;  // shares every chunk, then clones the last one to append
  appended.push_back("more");
  List built = list_of(count);
  built.push_back("more");
  List changed_early = appended;
  changed_early[1] = "changed";
  List changed_in_last = appended;
  changed_in_last[count - 1] = "changed";
  EXPECT_TRUE(appended.starts_with(prefix));
  EXPECT_TRUE(built.starts_with(prefix));
  EXPECT_TRUE(prefix.starts_with(prefix));
  EXPECT_TRUE(prefix.starts_with(List{}));
  EXPECT_FALSE(changed_early.starts_with(prefix));
  EXPECT_FALSE(changed_in_last.starts_with(prefix));
  EXPECT_FALSE(prefix.starts_with(appended)) << "a shorter list never starts with a longer one";
  // An element past the prefix may differ.
  List changed_after = appended;
  changed_after[count] = "other";
  EXPECT_TRUE(changed_after.starts_with(prefix));
}

TEST(CowVector, MovedFromListIsEmpty) {
  List source = list_of(kChunk + 1);
  List moved = std::move(source);
  EXPECT_EQ(moved.size(), kChunk + 1);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.begin(), source.end());
  source.push_back("fresh");
  EXPECT_EQ(source.to_vector(), std::vector<std::string>{"fresh"});
  List assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.to_vector(), model_of(kChunk + 1));
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(CowVector, IndexOutsideTheListIsABrokenInvariant) {
  List list = list_of(2);
  const std::vector<std::string> messages = {
      test_support::violation([&] { (void)std::as_const(list)[2]; }),
      test_support::violation([&] { (void)list[2]; }),
      test_support::violation([] { (void)List{}.back(); }),
  };
  for (const std::string& message : messages)
    EXPECT_TRUE(message.starts_with("list index out of range")) << message;
  EXPECT_EQ(list.to_vector(), model_of(2));
}

// The planner's pattern: many work items copy one list that nobody changes meanwhile and each
// changes and extends its own copy.
TEST(CowVector, CopiesChangedOnManyThreadsStayIndependent) {
  const std::size_t count = 4 * kChunk;
  const List source = list_of(count);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const std::vector<List> copies = parallel_map(std::size_t{200}, [&](std::size_t i) {
      List copy = source;
      copy[i % count] = "changed " + std::to_string(i);
      copy[(i * 7) % count] += "+";
      copy.push_back(item(i));
      return copy;
    });
    EXPECT_EQ(source.to_vector(), model_of(count));
    for (std::size_t i = 0; i < copies.size(); ++i) {
      std::vector<std::string> expected = model_of(count);
      expected[i % count] = "changed " + std::to_string(i);
      expected[(i * 7) % count] += "+";
      expected.push_back(item(i));
      ASSERT_EQ(copies[i].to_vector(), expected) << "copy " << i << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace vyx
