/*
 * Pins down what callers can observe of ExchangeError: tag numbers, debug texts, access by type,
 * equality and conversion into a failed result. The errors are built directly, without running any
 * exchange code.
 */
#include "vyx/target/exchange/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/support/result.h"

namespace vyx::target::exchange {
namespace {

// One error with the tag and the formatted text it must produce.
struct Case {
  ExchangeError error;
  std::size_t tag;
  std::string text;
};

TEST(ExchangeErrorTest, TagsAndDebugTextsFollowTheVariants) {
  // The cases follow the order of the variant's alternatives, so moving an alternative changes the
  // tags and fails here. Values print in decimal: 0x40000 appears as 262144.
  const std::vector<Case> cases = {
      {ExchangeError::Tile{7}, 0, "Tile(7)"},
      {ExchangeError::DuplicateTile{}, 1, "DuplicateTile"},
      {ExchangeError::Count{4149}, 2, "Count(4149)"},
      {ExchangeError::ReceiverSet{}, 3, "ReceiverSet"},
      {ExchangeError::Schedule{"SENDPICP instruction alignment"}, 4,
       "Schedule(\"SENDPICP instruction alignment\")"},
      {ExchangeError::PlanOffsetRange{12, 10}, 5, "PlanOffsetRange { cycles: 12, maximum: 10 }"},
      {ExchangeError::Address{0x40000}, 6, "Address(262144)"},
      {ExchangeError::HostPacket{}, 7, "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ExchangeErrorTest, OnlyScheduleErrorsCarryAMessage) {
  const ExchangeError schedule = ExchangeError::Schedule{"receive offset overflow"};
  EXPECT_EQ(schedule.schedule_message(),
            std::optional<std::string_view>("receive offset overflow"));
  EXPECT_TRUE(schedule.is<ExchangeError::Schedule>());

  const ExchangeError address = ExchangeError::Address{4};
  EXPECT_EQ(address.schedule_message(), std::nullopt);
  // This asserts instead of expecting because the next line dereferences the pointer.
  ASSERT_NE(address.get_if<ExchangeError::Address>(), nullptr);
  EXPECT_EQ(address.get_if<ExchangeError::Address>()->address, 4u);
  EXPECT_EQ(address.get_if<ExchangeError::Schedule>(), nullptr);
}

TEST(ExchangeErrorTest, ErrorsCompareByVariantAndFieldsAndMessagesByText) {
  // The same text in other storage: equal messages compare by content, not by address.
  const std::string copied = "receive offset overflow";
  const ExchangeError literal = ExchangeError::Schedule{"receive offset overflow"};
  EXPECT_EQ(literal, ExchangeError::Schedule{copied});
  // The text is one character shorter, so comparing just a common prefix would not pass.
  EXPECT_NE(literal, ExchangeError::Schedule{"receive offset overflo"});
  const ExchangeError range = ExchangeError::PlanOffsetRange{12, 10};
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(range, (ExchangeError::PlanOffsetRange{12, 10}));
  EXPECT_NE(range, (ExchangeError::PlanOffsetRange{10, 12}));
  // Both hold the value 4, so only the kind of error tells them apart.
  EXPECT_NE(ExchangeError(ExchangeError::Tile{4}), ExchangeError::Address{4});
  EXPECT_EQ(ExchangeError(ExchangeError::HostPacket{}), ExchangeError::HostPacket{});
}

TEST(ExchangeErrorTest, ConvertsIntoAFailedResult) {
  // The lambda names its return type so that std::unexpected has a result type to convert into.
  const auto fail = []() -> Result<int, ExchangeError> {
    return std::unexpected(ExchangeError::Count{0});
  };
  const Result<int, ExchangeError> result = fail();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fmt::format("{}", result.error()), "Count(0)");
}

}  // namespace
}  // namespace vyx::target::exchange
