/*
 * Checks at compile time which comparisons a Variant offers, and at run time how it compares,
 * orders, matches by type and is edited in place, both used directly and as the base of a named
 * type.
 */
#include "vyx/support/variant.h"

#include <compare>
#include <concepts>
#include <cstdint>

#include <gtest/gtest.h>

namespace vyx {
namespace {

namespace shape_fixture {
struct Point {
  friend auto operator<=>(const Point&, const Point&) = default;
};
struct Segment {
  uint32_t length = 0;
  friend auto operator<=>(const Segment&, const Segment&) = default;
};
}  // namespace shape_fixture

// The alternatives are declared ahead of Shape because a class's base list cannot name types
// nested in that class; the aliases then make them readable as Shape::Point and Shape::Segment.
struct Shape : Variant<shape_fixture::Point, shape_fixture::Segment> {
  using Point = shape_fixture::Point;
  using Segment = shape_fixture::Segment;
  using Variant::Variant;
};

// An alternative without an ordering leaves the variant unordered, not ill-formed.
struct Unordered {
  uint32_t tag = 0;
  friend bool operator==(const Unordered&, const Unordered&) = default;
};
static_assert(std::three_way_comparable<Shape>);
static_assert(std::equality_comparable<Variant<Unordered>>);
static_assert(!std::three_way_comparable<Variant<Unordered>>);

TEST(Variant, UnorderedAlternativeComparesEqualByPayload) {
  using Plain = Variant<Unordered, uint32_t>;
  EXPECT_EQ(Plain(Unordered{4}), Plain(Unordered{4}));
  EXPECT_NE(Plain(Unordered{4}), Plain(Unordered{5}));
  // The number is the same but the alternative differs, so the values are unequal.
  EXPECT_NE(Plain(Unordered{4}), Plain(uint32_t{4}));
}

TEST(Variant, OrdersByAlternativeThenByPayload) {
  const Shape point = Shape::Point{};
  const Shape short_segment = Shape::Segment{2};
  const Shape long_segment = Shape::Segment{9};
  // Point is alternative 0 and Segment alternative 1, so the length plays no part here.
  EXPECT_LT(point, short_segment);
  EXPECT_LT(short_segment, long_segment);
  EXPECT_EQ(short_segment, Shape(Shape::Segment{2}));
  EXPECT_NE(short_segment, long_segment);
}

TEST(Variant, MatchesByTypeAndEditsInPlace) {
  Shape shape = Shape::Segment{4};
  EXPECT_TRUE(shape.is<Shape::Segment>());
  EXPECT_FALSE(shape.is<Shape::Point>());
  EXPECT_EQ(shape.get_if<Shape::Point>(), nullptr);
  ASSERT_NE(shape.get_if<Shape::Segment>(), nullptr);
  shape.get_if<Shape::Segment>()->length = 7;
  EXPECT_EQ(shape, Shape(Shape::Segment{7}));
}

}  // namespace
}  // namespace vyx
