#include "vyx/support/cow_set.h"

#include <cstddef>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "vyx/support/parallel.h"

namespace vyx {
namespace {

using Set = CowSet<int>;

std::vector<int> items_of(const Set& set) {
  return std::vector<int>(set.begin(), set.end());
}

// A copy shares the tree; only a change that changes something copies it, and then the other
// set keeps what it held.
TEST(CowSet, CopiesShareUntilOneChanges) {
  struct Case {
    const char* name;
    void (*change)(Set&);
    std::vector<int> changed;
    bool copied;
  };
  const Case cases[] = {
      {"insert a new item", [](Set& s) { (void)s.insert(9); }, {1, 3, 5, 9}, true},
      {"insert an item held", [](Set& s) { (void)s.insert(3); }, {1, 3, 5}, false},
      {"erase an item held", [](Set& s) { (void)s.erase(1); }, {3, 5}, true},
      {"erase an item not held", [](Set& s) { (void)s.erase(4); }, {1, 3, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Set original{5, 1, 3};
    Set copy = original;
    EXPECT_TRUE(copy.shares_tree_with(original));
    c.change(copy);
    EXPECT_EQ(copy.shares_tree_with(original), !c.copied);
    EXPECT_EQ(items_of(copy), c.changed);
    EXPECT_EQ(items_of(original), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(copy == original, !c.copied);
  }
}

TEST(CowSet, AnswersLikeAnOrderedSet) {
  Set set;
  std::set<int> model;
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set, Set{});
  for (const int item : {7, 2, 7, 9, 2, 4}) {
    EXPECT_EQ(set.insert(item), model.insert(item).second) << item;
  }
  for (const int item : {2, 3, 9}) {
    EXPECT_EQ(set.erase(item), model.erase(item)) << item;
  }
  EXPECT_EQ(items_of(set), std::vector<int>(model.begin(), model.end()));
  EXPECT_EQ(set.size(), model.size());
  EXPECT_TRUE(set.contains(4));
  EXPECT_FALSE(set.contains(2));
  // Equal by content whether or not they share a tree; empty whether or not one was ever made.
  EXPECT_EQ(set, (Set{4, 7}));
  EXPECT_NE(set, (Set{4}));
  Set emptied{1};
  (void)emptied.erase(1);
  EXPECT_EQ(emptied, Set{});
}

// The planner's pattern: many work items copy one set that nobody changes meanwhile and each
// changes its own copy.
TEST(CowSet, CopiesChangedOnManyThreadsStayIndependent) {
  const Set source{0, 10, 20, 30};
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const std::vector<Set> copies = parallel_map(std::size_t{200}, [&](std::size_t i) {
      Set copy = source;
      (void)copy.insert(static_cast<int>(i) + 100);
      (void)copy.erase(static_cast<int>(i % 4) * 10);
      return copy;
    });
    EXPECT_EQ(items_of(source), (std::vector<int>{0, 10, 20, 30}));
    for (std::size_t i = 0; i < copies.size(); ++i) {
      std::vector<int> expected;
      for (const int item : {0, 10, 20, 30}) {
        if (item != static_cast<int>(i % 4) * 10)
          expected.push_back(item);
      }
      expected.push_back(static_cast<int>(i) + 100);
      ASSERT_EQ(items_of(copies[i]), expected) << "copy " << i << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace vyx
