/*
 * Checks that a shared list behaves as the value it holds: copies reuse one buffer, while
 * comparison and printing go by the elements, even for lists built apart.
 */
#include "vyx/support/shared_list.h"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/debug_text.h"

namespace vyx {
namespace {

TEST(SharedList, CopiesShareOneBufferAndReadAsTheElements) {
  const SharedList<std::string> list(std::vector<std::string>{"a", "b", "c"});
  const SharedList<std::string> copy = list;
  EXPECT_TRUE(copy.shares_with(list));
  EXPECT_EQ(copy.begin(), list.begin()) << "a copy must not copy the elements";
  EXPECT_EQ(std::vector<std::string>(copy.begin(), copy.end()),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(copy.size(), 3U);
  EXPECT_EQ(copy.front(), "a");
  EXPECT_EQ(copy[1], "b");
  EXPECT_EQ(copy.back(), "c");
  const std::span<const std::string> view = copy;
  // The span points into the shared buffer itself, so it is valid only while some list keeps that
  // buffer alive.
  EXPECT_EQ(view.data(), &list[0]);
  EXPECT_EQ(view.size(), 3U);
}

TEST(SharedList, ComparesElementsNotBuffers) {
  const SharedList<int> a{1, 2, 3};
  const SharedList<int> built_apart{1, 2, 3};
  const SharedList<int> longer{1, 2, 3, 4};
  const SharedList<int> smaller{1, 2, 2};
  EXPECT_FALSE(a.shares_with(built_apart));
  EXPECT_EQ(a, built_apart);
  EXPECT_NE(a, longer);
  EXPECT_NE(a, smaller);
  EXPECT_LT(smaller, a);
  EXPECT_LT(a, longer);
  // A default list is empty and equals every other empty list.
  const SharedList<int> none;
  EXPECT_TRUE(none.empty());
  // A default list has no buffer; both iterators come from the one static empty vector, which
  // makes them comparable.
  EXPECT_EQ(none.begin(), none.end());
  // One side has no buffer and the other owns an empty one, yet they count as equal.
  EXPECT_EQ(none, SharedList<int>(std::vector<int>{}));
  EXPECT_NE(none, a);
}

TEST(SharedList, PrintsAsTheListItHolds) {
  EXPECT_EQ(debug_text(SharedList<int>{4, 5}), debug_text(std::vector<int>{4, 5}));
  EXPECT_EQ(debug_text(SharedList<int>{}), debug_text(std::vector<int>{}));
}

}  // namespace
}  // namespace vyx
