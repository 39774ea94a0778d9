/*
 * Exercises ErrorVariant through two fixture errors, an upper one wrapping a lower one. The tests
 * follow an error along the path a caller would see: an alternative is returned as a failed
 * Result, matched with is and get_if, visited, compared, and finally lifted into the upper error.
 * The fixtures carry defaulted equality on each alternative because comparing whole errors rests
 * on comparing the alternatives they hold.
 */
#include "vyx/support/error.h"

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/support/result.h"

namespace vyx::error_fixture {

// Two errors declared in the one form: a lower one, and an upper one that wraps it unchanged.
namespace lower_error {
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Size {
  uint32_t bytes = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Named {
  std::string name;
  uint32_t bytes = 0;
  friend bool operator==(const Named&, const Named&) = default;
};
}  // namespace lower_error

// The order in the base's list fixes the index: Empty is 0, Size is 1 and Named is 2. Reordering
// it breaks the index test below.
struct LowerError : ErrorVariant<lower_error::Empty, lower_error::Size, lower_error::Named> {
  using Empty = lower_error::Empty;
  using Size = lower_error::Size;
  using Named = lower_error::Named;
  using ErrorVariant::ErrorVariant;
};

namespace upper_error {
// Holds the lower error by value, so LowerError must be complete before this point, and the
// defaulted equality compares the whole wrapped error.
struct Lower {
  LowerError error;
  friend bool operator==(const Lower&, const Lower&) = default;
};
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
}  // namespace upper_error

struct UpperError : ErrorVariant<upper_error::Lower, upper_error::Overflow> {
  using Lower = upper_error::Lower;
  using Overflow = upper_error::Overflow;
  using ErrorVariant::ErrorVariant;
  // Left implicit so that a LowerError can initialize an UpperError with plain `=`, as the last
  // test does. The argument is taken by value and moved on, which spares a second copy of the
  // string in Named.
  UpperError(LowerError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(upper_error::Lower{std::move(error)}) {}
};

// Checked at compile time, so an alternative that loses its equality operator fails here and not
// deep inside a test macro.
static_assert(std::equality_comparable<LowerError> && std::equality_comparable<UpperError>);
static_assert(!std::is_default_constructible_v<LowerError>);

}  // namespace vyx::error_fixture

namespace vyx {
namespace {

using namespace error_fixture;

// The std::unexpected holds a bare Size; turning it into a LowerError happens while the Result is
// built for the return.
Result<uint32_t, LowerError> fail_with_size(uint32_t bytes) {
  return std::unexpected(LowerError::Size{bytes});
}

TEST(ErrorVariant, AnAlternativeConvertsToAFailedResultAndMatchesOnlyItself) {
  const Result<uint32_t, LowerError> failed = fail_with_size(12);
  ASSERT_FALSE(failed.has_value());
  const LowerError& error = failed.error();
  EXPECT_TRUE(error.is<LowerError::Size>());
  EXPECT_FALSE(error.is<LowerError::Empty>());
  EXPECT_FALSE(error.is<LowerError::Named>());
  ASSERT_NE(error.get_if<LowerError::Size>(), nullptr);
  EXPECT_EQ(error.get_if<LowerError::Size>()->bytes, 12u);
  EXPECT_EQ(error.get_if<LowerError::Empty>(), nullptr);
  EXPECT_EQ(error.get_if<LowerError::Named>(), nullptr);
}

TEST(ErrorVariant, TheVariantIndexFollowsTheDeclarationOrderAndVisitTakesTheError) {
  const std::vector<std::pair<LowerError, std::string>> cases = {
      {LowerError::Empty{}, "Empty"},
      {LowerError::Size{3}, "Size 3"},
      {LowerError::Named{"weights", 4}, "Named weights 4"},
  };
  // The cases are listed in declaration order, so the position i doubles as the expected index; a
  // new case has to keep that order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [error, text] = cases[i];
    EXPECT_EQ(error.index(), i) << text;
    const std::string visited = std::visit(
        [](const auto& e) -> std::string {
          using E = std::remove_cvref_t<decltype(e)>;
          // The branches must be `if constexpr`, since the lambda is compiled once per alternative
          // and Empty has no bytes or name to read.
          if constexpr (std::same_as<E, LowerError::Empty>) {
            return "Empty";
          } else if constexpr (std::same_as<E, LowerError::Size>) {
            return "Size " + std::to_string(e.bytes);
          } else {
            return "Named " + e.name + " " + std::to_string(e.bytes);
          }
        },
        error);
    EXPECT_EQ(visited, text);
  }
}

TEST(ErrorVariant, ErrorsAreEqualOnlyForTheSameAlternativeWithEqualFields) {
  struct Case {
    LowerError a;
    LowerError b;
    bool equal;
  };
  const Case cases[] = {
      {LowerError::Empty{}, LowerError::Empty{}, true},
      {LowerError::Size{4}, LowerError::Size{4}, true},
      {LowerError::Size{4}, LowerError::Size{5}, false},
      {LowerError::Named{"a", 4}, LowerError::Named{"a", 4}, true},
      {LowerError::Named{"a", 4}, LowerError::Named{"b", 4}, false},
      // Another alternative never compares equal, even with the same field values.
      {LowerError::Size{0}, LowerError::Empty{}, false},
      {LowerError::Size{4}, LowerError::Named{"", 4}, false},
  };
  for (const Case& c : cases) {
    // Both directions are compared, so an equality that depended on which side holds which
    // alternative would show up.
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.index() << " vs " << c.b.index();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.index() << " vs " << c.a.index();
  }
  // An alternative compares with an error directly.
  EXPECT_EQ(LowerError(LowerError::Size{4}), LowerError::Size{4});
  EXPECT_NE(LowerError(LowerError::Size{4}), LowerError::Empty{});
}

TEST(ErrorVariant, AWrappedLowerErrorPassesThroughUnchanged) {
  const LowerError lower = LowerError::Named{"bias", 64};
  // Copy-initialization compiles only through the implicit constructor, and it leaves `lower`
  // intact for the comparisons that follow.
  const UpperError upper = lower;
  ASSERT_TRUE(upper.is<UpperError::Lower>());
  EXPECT_EQ(upper.get_if<UpperError::Lower>()->error, lower);
  EXPECT_EQ(upper, UpperError(UpperError::Lower{lower}));
  // The only difference is 65 against 64 bytes inside the wrapped Named, so equality has to reach
  // through both errors to see it.
  EXPECT_NE(upper, UpperError(LowerError(LowerError::Named{"bias", 65})));
  EXPECT_NE(upper, UpperError::Overflow{});
}

}  // namespace
}  // namespace vyx
