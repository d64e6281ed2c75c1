// The direct writer against the tree writer: every kind of value, written both ways, must give
// the same bytes, since phones read answers that one or the other wrote.

#include "core/src/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/src/json.h"

namespace glimmerbox_core::json {
namespace {

// Each sample is written once by a fresh Writer and once as a tree, and only the two texts are
// compared. No expected text is spelled out, so a change that alters both sides alike passes
// unnoticed here.
TEST(JsonWriter, WritesEveryValueAsTheTreeWriterDoes) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe2\x80\x9cquoted\xe2\x80\x9d \xf0\x9f\x93\xb7",
      "\xef\xbf\xbf \xf4\x8f\xbf\xbf",  // the last code points of their lengths
      // Not UTF-8: a stray continuation, a cut sequence, an overlong form, a surrogate, a code
      // point above U+10FFFF, a byte no sequence starts with.
      "a\x80z",
      "cut \xe2\x82",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 too high",
      "\xff\xfe",
      "mixed \xc3\xa9 then \xe9 alone",
  };
  for (const std::string& text : texts) {
    // The trace shows the escaped form, which keeps control characters and broken bytes readable
    // in a failure message.
    SCOPED_TRACE(dump_compact(OrderedJson(text)));
    EXPECT_EQ(Writer().string(text).take(), dump_compact(OrderedJson(text)));
    // The same text as a member name, since key and string each make their own call to the
    // escaping code.
    EXPECT_EQ(Writer().begin_object().key(text).null().end_object().take(),
              dump_compact(OrderedJson::object({{text, nullptr}})));
  }

  // Both zeros, the ends of the double range and the three values that aren't finite, which have
  // to come out as null.
  const std::vector<double> numbers = {0.0,
                                       -0.0,
                                       3.0,
                                       0.1,
                                       12.345,
                                       -2.5e-7,
                                       1e300,
                                       std::numeric_limits<double>::min(),
                                       std::numeric_limits<double>::denorm_min(),
                                       std::numeric_limits<double>::max(),
                                       std::nan(""),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity()};
  for (const double number : numbers) {
    SCOPED_TRACE(number);
    EXPECT_EQ(Writer().number(number).take(), dump_compact(OrderedJson(number)));
  }
  for (const std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(Writer().integer(n).take(), dump_compact(OrderedJson(n)));
  }
  // This value is above the int64 maximum, so integer() couldn't take it unchanged.
  EXPECT_EQ(Writer().unsigned_integer(std::numeric_limits<std::uint64_t>::max()).take(),
            dump_compact(OrderedJson(std::numeric_limits<std::uint64_t>::max())));
}

TEST(JsonWriter, PutsCommasBetweenTheValuesOfEachContainer) {
  Writer out;
  out.begin_object();
  out.key("empty object").begin_object().end_object();
  out.key("empty array").begin_array().end_array();
  // The list stays open at the end of this statement and is closed by the last call of the next
  // one. Together they write "list":[1,{},[],[true,false],null].
  out.key("list").begin_array().integer(1).begin_object().end_object().begin_array().end_array();
  out.begin_array().boolean(true).boolean(false).end_array().null().end_array();
  // Two objects are still open after this line: "c" lands beside "b" in the inner one, and "d"
  // beside "a" in the outer one, giving {"a":{"b":null,"c":7},"d":"x"}.
  out.key("nested").begin_object().key("a").begin_object().key("b").string_or_null(std::nullopt);
  out.key("c").integer_or_null(7).end_object().key("d").string_or_null("x").end_object();
  out.end_object();
  // An ordered tree keeps its members as they were inserted, so they must be added in the same
  // order as the writer wrote them.
  OrderedJson tree = OrderedJson::object();
  tree["empty object"] = OrderedJson::object();
  tree["empty array"] = OrderedJson::array();
  tree["list"] = OrderedJson::array(
      {1, OrderedJson::object(), OrderedJson::array(), OrderedJson::array({true, false}), nullptr});
  tree["nested"]["a"]["b"] = nullptr;
  tree["nested"]["a"]["c"] = 7;
  tree["nested"]["d"] = "x";
  EXPECT_EQ(out.take(), dump_compact(tree));
  // Taken, the writer starts again.
  EXPECT_EQ(out.begin_array().integer(2).end_array().take(), "[2]");
}

}  // namespace
}  // namespace glimmerbox_core::json
