/*
 * Checks event and span delivery by installing capturing sinks for a scope and reading back what
 * they recorded. One test counts how often a field is rendered, to show that rendering waits for a
 * sink. The sink pointer is shared by the process, so the tests that assert no sink is present
 * rely on earlier ones having restored it.
 */
#include "vyx/diag/diag.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::diag {
namespace {

struct Loud {
  int* formatted;
};
// Each rendering bumps the counter the value points to, which makes formatting observable from the
// test.
void debug_write(DebugOut& out, const Loud& loud) {
  ++*loud.formatted;
  out.write("Loud");
}

TEST(Diag, CapturingSinkSeesLevelTargetMessageFieldsAndSpans) {
  CapturingSink sink;
  {
    ScopedSink installed(sink);
    // Declared after the installation, so both spans close while the sink is still there and their
    // exits are logged.
    Span outer(Level::Info, "vyx_codegen::mid", "vyx_codegen.mid.lower", field("tile_count", 4u),
               field("operations", std::size_t{2}));
    {
      Span inner(Level::Debug, "vyx_codegen::low", "inner");
      debug("vyx_target::exchange", "assembled point-to-point exchange", field("tile", 7u),
            field("name", "row"), field("ok", true), field("words", std::vector<int>{1, 2}));
    }
    // The inner span has closed by now, so this event carries the outer name alone.
    warn("vyx_codegen::mid", "after inner");
  }
  const std::vector<Event> events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, "vyx_target::exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  EXPECT_EQ(
      events[0].fields,
      (std::vector<Field>{{"tile", "7"}, {"name", "row"}, {"ok", "true"}, {"words", "[1, 2]"}}));
  EXPECT_EQ(events[0].spans, (std::vector<std::string>{"vyx_codegen.mid.lower", "inner"}));
  EXPECT_EQ(events[1].level, Level::Warn);
  EXPECT_EQ(events[1].spans, (std::vector<std::string>{"vyx_codegen.mid.lower"}));
  EXPECT_EQ(sink.span_log(),
            (std::vector<std::string>{"enter vyx_codegen.mid.lower", "enter inner", "exit inner",
                                      "exit vyx_codegen.mid.lower"}));
  EXPECT_EQ(sink.spans(),
            (std::vector<SpanRecord>{{Level::Info,
                                      "vyx_codegen::mid",
                                      "vyx_codegen.mid.lower",
                                      {{"tile_count", "4"}, {"operations", "2"}}},
                                     {Level::Debug, "vyx_codegen::low", "inner", {}}}));
}

// With no sink, neither the span nor the event renders its field; with one, each renders it
// exactly once, taking the count from 0 to 1 and then 2.
TEST(Diag, NothingIsFormattedWithoutASink) {
  int formatted = 0;
  ASSERT_FALSE(enabled());
  {
    Span span(Level::Info, "vyx_codegen::mid", "quiet", field("loud", Loud{&formatted}));
    error("vyx_codegen::mid", "unheard", field("loud", Loud{&formatted}));
  }
  EXPECT_EQ(formatted, 0);

  CapturingSink sink;
  ScopedSink installed(sink);
  EXPECT_TRUE(enabled());
  error("vyx_codegen::mid", "heard", field("loud", Loud{&formatted}));
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(sink.events().size(), 1u);
  // The quiet span left nothing on the thread's stack, since it never entered.
  EXPECT_TRUE(sink.events()[0].spans.empty());
  { Span span(Level::Info, "vyx_codegen::mid", "heard", field("loud", Loud{&formatted})); }
  EXPECT_EQ(formatted, 2);
  ASSERT_EQ(sink.spans().size(), 1u);
  EXPECT_EQ(sink.spans()[0].fields, (std::vector<Field>{{"loud", "Loud"}}));
}

// Each message must reach just the sink that was innermost when it was sent: one event per sink,
// and the third message is lost.
TEST(Diag, ScopedSinksNestAndRestore) {
  CapturingSink outer_sink, inner_sink;
  {
    ScopedSink outer(outer_sink);
    {
      ScopedSink inner(inner_sink);
      info("t", "to inner");
    }
    info("t", "to outer");
  }
  info("t", "to nobody");
  ASSERT_EQ(inner_sink.events().size(), 1u);
  EXPECT_EQ(inner_sink.events()[0].message, "to inner");
  ASSERT_EQ(outer_sink.events().size(), 1u);
  EXPECT_EQ(outer_sink.events()[0].message, "to outer");
  EXPECT_FALSE(enabled());
}

TEST(Diag, LevelNames) {
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

}  // namespace
}  // namespace vyx::diag
