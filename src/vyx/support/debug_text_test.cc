/*
 * Checks the exact debug text of records, tuples, lists, variants and built-in values. The fixture
 * types opt in through debug_write overloads placed in their own namespace, where
 * argument-dependent lookup finds them. The tests reach those overloads by three routes:
 * debug_text, fmt::format on a type that opts in, and dbg for a container that cannot.
 */
#include "vyx/support/debug_text.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace vyx::debug_text_fixture {

struct FromEnd {
  uint32_t n;
};
void debug_write(DebugOut& out, const FromEnd& v) {
  DebugTuple(out, "FromEnd").item(v.n);
}

struct Order {
  std::vector<FromEnd> axes;
  std::vector<uint32_t> block_shape;
  std::vector<uint32_t> permutation;
};
// The printed name is the string passed here, not the C++ type name, so an Order prints as
// BlockedOrder.
void debug_write(DebugOut& out, const Order& v) {
  DebugRecord(out, "BlockedOrder")
      .field("axes", v.axes)
      .field("block_shape", v.block_shape)
      .field("permutation", v.permutation);
}

struct F8 {
  int8_t scale_exponent;
};
void debug_write(DebugOut& out, const F8& v) {
  DebugRecord(out, "F8E4M3").field("scale_exponent", v.scale_exponent);
}
struct F16 {};
// Without a field call the record never opens a brace, and its destructor adds none, leaving the
// bare name.
void debug_write(DebugOut& out, const F16&) {
  DebugRecord(out, "F16");
}

enum class Kind { Host, Parameter };
// Taking the enum by value still satisfies the DebugWritable check, which only needs the call to
// compile with a const reference.
void debug_write(DebugOut& out, Kind kind) {
  out.write(kind == Kind::Host ? "Host" : "Parameter");
}

}  // namespace vyx::debug_text_fixture

namespace vyx {
namespace {

using namespace debug_text_fixture;

TEST(DebugText, RecordsTuplesAndListsPrintInTheSystemForm) {
  const Order order{{FromEnd{2}, FromEnd{1}}, {64, 16}, {0, 1}};
  EXPECT_EQ(fmt::format("{}", order),
            "BlockedOrder { axes: [FromEnd(2), FromEnd(1)], block_shape: [64, 16], "
            "permutation: [0, 1] }");
  EXPECT_EQ(debug_text(F8{-2}), "F8E4M3 { scale_exponent: -2 }");
  EXPECT_EQ(debug_text(F16{}), "F16");
  EXPECT_EQ(debug_text(Kind::Parameter), "Parameter");
}

TEST(DebugText, VariantsPrintTheirActiveAlternative) {
  using Precision = std::variant<F8, F16>;
  EXPECT_EQ(debug_text(Precision{F8{3}}), "F8E4M3 { scale_exponent: 3 }");
  EXPECT_EQ(debug_text(Precision{F16{}}), "F16");
  // The vector has no debug_write, so dbg wraps it in a DebugView, which has one and therefore
  // gets the formatter.
  EXPECT_EQ(fmt::format("error: {}", dbg(std::vector<Precision>{F16{}, F8{0}})),
            "error: [F16, F8E4M3 { scale_exponent: 0 }]");
}

TEST(DebugText, BuiltInValues) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The 8-bit integers must print as numbers, not characters, and 1e20 must lose the plus sign
  // that fmt puts in its exponent.
  const Case cases[] = {
      {debug_text(uint32_t{4294967295u}), "4294967295"},
      {debug_text(int64_t{-9}), "-9"},
      {debug_text(uint8_t{200}), "200"},
      {debug_text(int8_t{-128}), "-128"},
      {debug_text(true), "true"},
      {debug_text(std::string("say \"hi\"\n")), "\"say \\\"hi\\\"\\n\""},
      {debug_text(std::optional<uint32_t>{}), "None"},
      {debug_text(std::optional<uint32_t>{5}), "Some(5)"},
      {debug_text(std::vector<uint32_t>{}), "[]"},
      {debug_text(std::map<uint32_t, std::string>{{1, "a"}, {2, "b"}}), "{1: \"a\", 2: \"b\"}"},
      {debug_text(std::pair<uint32_t, bool>{3, false}), "(3, false)"},
      {debug_text(1.0f), "1.0"},
      {debug_text(0.125), "0.125"},
      {debug_text(-2.5f), "-2.5"},
      {debug_text(1e20), "1e20"},
      {debug_text(1.5e-7), "1.5e-7"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace vyx
