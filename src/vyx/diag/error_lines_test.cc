/*
 * Captures standard error around the writers to check which text reaches it and which text a
 * holder keeps, on one thread and across two.
 */
#include "vyx/diag/error_lines.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vyx::diag {
namespace {

TEST(ErrorLines, WrittenWholeWhenNothingHoldsThem) {
  testing::internal::CaptureStderr();
  error_line("plain");
  error_line("formatted {} and {}", 1, "two");
  error_text("first\nsecond\n");
  error_text("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain\nformatted 1 and two\nfirst\nsecond\n");
}

TEST(ErrorLines, AHolderKeepsItsThreadsLinesInOrderAndTheInnermostWins) {
  testing::internal::CaptureStderr();
  std::string outer_text;
  std::string inner_text;
  {
    HeldErrorLines outer;
    error_line("a");
    {
      HeldErrorLines inner;
      error_line("b");
      error_text("c\n");
      inner_text = inner.take();
      // The first take emptied the holder, which still goes on to catch the next line.
      EXPECT_EQ(inner.take(), "");
      error_line("d");
    }
    error_line("e");
    outer_text = outer.take();
  }
  // Both holders are gone, so this is the one line that reaches standard error.
  error_line("f");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "f\n");
  EXPECT_EQ(inner_text, "b\nc\n");
  // The inner holder's last line was never taken, so it is dropped with it.
  EXPECT_EQ(outer_text, "a\ne\n");
}

TEST(ErrorLines, OtherThreadsAreNotHeld) {
  testing::internal::CaptureStderr();
  HeldErrorLines held;
  // The new thread has its own null holder pointer, so its line passes the holder by; joining
  // first makes sure it is written before the capture is read.
  std::thread([] { error_line("elsewhere"); }).join();
  error_line("here");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "elsewhere\n");
  EXPECT_EQ(held.take(), "here\n");
}

}  // namespace
}  // namespace vyx::diag
