/*
 * Checks the request head parser, and how a body's framing is read from a parsed head, by tables
 * of examples and by two sweeps over good heads. The table tests parse each row's bytes and
 * compare the result with what the row expects. The sweeps take their heads from samples(), where
 * sample() parses each one and notes the byte ranges of its parts. One sweep cuts each head at
 * every length; the other replaces each byte in turn and uses the ranges to tell which parts may
 * differ.
 */
#include "core/src/server/http/head.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace glimmerbox_core::server::http {
namespace {

using Outcome = HeadParse::Outcome;

// Turns an outcome into a word so that a failed comparison prints names instead of raw enum
// values. The switch has no default, so a compiler that warns about unhandled enumerators points
// here when an outcome is added.
std::string outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Incomplete:
      return "Incomplete";
    case Outcome::Complete:
      return "Complete";
    case Outcome::TooLarge:
      return "TooLarge";
    case Outcome::Malformed:
      return "Malformed";
  }
  return "?";
}

// A GET head of exactly size bytes, its blank line included.
std::string head_of_size(std::size_t size) {
  // The start is 23 bytes and the ending CR LF CR LF is 4, so size must be at least 27: a size of
  // 100 gives 73 bytes of padding. Anything smaller would wrap the unsigned subtraction below to a
  // huge length.
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// The server answers TooLarge with 431 and Malformed with 400, and closes (its own test checks
// that through a socket); what it answers a head it read is up to the route, from the framing.
// Here: which of the four the parser makes of each head, and what it read from the good ones.
TEST(ParseRequestHead, TellsGoodHeadsFromIncompleteOversizedAndMalformedOnes) {
  // One row: the bytes to parse and the outcome they must give. The remaining members are compared
  // only when that outcome is Complete, so rows for the other outcomes leave them at their
  // defaults.
  struct Case {
    std::string name, bytes;
    Outcome outcome;
    // When Complete.
    std::string method{}, target{};
    unsigned version = 11;
    std::vector<Headers::Field> fields{};
    // The head's length when the input goes on past it; else the whole input.
    std::size_t size = 0;
  };
  // A nul written inside a literal would end the string when it is converted from a char pointer,
  // so the rows with a nul join this one-byte string in with +.
  const std::string nul(1, '\0');
  // Fills the limit without any request line. Empty lines count towards the head's size, so the
  // parser must answer TooLarge here rather than wait for more.
  std::string empty_lines;
  while (empty_lines.size() < kMaxHeadBytes) {
    empty_lines += "\r\n";
  }
  // The limit counts the whole head, blank line included: kMaxHeadBytes bytes pass and one more is
  // TooLarge. A head without an end is Incomplete one byte under the limit and TooLarge at it, as
  // no end could fit any more. Sizes given by hand stop at the blank line's end: the PUT row has
  // 27 bytes of request line, 19 and 17 of fields and 2 of blank line, which makes 65 and leaves
  // out the 5 bytes of body.
  const std::vector<Case> cases = {
      // Good heads.
      {.name = "get",
       .bytes = "GET /v2/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       .outcome = Outcome::Complete,
       .method = "GET",
       .target = "/v2/info",
       .fields = {{"Host", "127.0.0.1"}}},
      {.name = "put with its body behind it, a bare line feed in the body",
       .bytes = "PUT /v2/assets/a HTTP/1.1\r\nContent-Length: 5\r\nX-GX-Device: d1\r\n\r\nab\ncd",
       .outcome = Outcome::Complete,
       .method = "PUT",
       .target = "/v2/assets/a",
       .fields = {{"Content-Length", "5"}, {"X-GX-Device", "d1"}},
       .size = 65},
      {.name = "two heads: only the first is taken",
       .bytes = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Complete,
       .method = "GET",
       .target = "/a",
       .size = 19},
      {.name = "empty lines before the head are skipped and counted",
       .bytes = "\r\n\r\nGET / HTTP/1.0\r\n\r\n",
       .outcome = Outcome::Complete,
       .method = "GET",
       .target = "/",
       .version = 10},
      {.name = "method case kept, absolute target",
       .bytes = "get http://h/a?b HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Complete,
       .method = "get",
       .target = "http://h/a?b"},
      {.name = "blanks around values trimmed, inner ones and other bytes kept",
       .bytes = "OPTIONS * HTTP/1.1\r\nA:x\r\nB: \t a b\t \r\nC:\r\nD: \x01\x7f\xff\r\n\r\n",
       .outcome = Outcome::Complete,
       .method = "OPTIONS",
       .target = "*",
       .fields = {{"A", "x"}, {"B", "a b"}, {"C", ""}, {"D", "\x01\x7f\xff"}}},
      {.name = "fields of one name kept in order, whatever their values",
       .bytes = "PUT / HTTP/1.1\r\nContent-Length: +5\r\ncontent-length: -1\r\nContent-Length: "
                "1,2\r\nTransfer-Encoding: chunked\r\n\r\n",
       .outcome = Outcome::Complete,
       .method = "PUT",
       .target = "/",
       .fields = {{"Content-Length", "+5"},
                  {"content-length", "-1"},
                  {"Content-Length", "1,2"},
                  {"Transfer-Encoding", "chunked"}}},
      {.name = "head at the limit",
       .bytes = head_of_size(kMaxHeadBytes),
       .outcome = Outcome::Complete,
       .method = "GET",
       .target = "/",
       .fields = {{"X-Pad", std::string(kMaxHeadBytes - 27, 'p')}}},

      // Not ended yet.
      {.name = "nothing", .bytes = "", .outcome = Outcome::Incomplete},
      {.name = "empty lines only", .bytes = "\r\n\r\n\r\n", .outcome = Outcome::Incomplete},
      {.name = "one line", .bytes = "GET / HTTP/1.1\r\n", .outcome = Outcome::Incomplete},
      {.name = "blank line cut", .bytes = "GET / HTTP/1.1\r\n\r", .outcome = Outcome::Incomplete},
      {.name = "one byte under the limit",
       .bytes = head_of_size(kMaxHeadBytes + 1).substr(0, kMaxHeadBytes - 1),
       .outcome = Outcome::Incomplete},

      // Too large: 431.
      {.name = "head one byte over the limit",
       .bytes = head_of_size(kMaxHeadBytes + 1),
       .outcome = Outcome::TooLarge},
      {.name = "no end by the limit",
       .bytes = head_of_size(kMaxHeadBytes + 1).substr(0, kMaxHeadBytes),
       .outcome = Outcome::TooLarge},
      {.name = "empty lines up to the limit", .bytes = empty_lines, .outcome = Outcome::TooLarge},

      // Malformed: 400.
      {.name = "bare line feed ending the request line",
       .bytes = "GET / HTTP/1.1\nHost: x\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "bare line feeds only, refused before any end",
       .bytes = "GET / HTTP/1.1\n\n",
       .outcome = Outcome::Malformed},
      {.name = "bare line feed after empty lines",
       .bytes = "\r\n\nGET / HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "bare line feed ending a field, head unfinished",
       .bytes = "GET / HTTP/1.1\r\nHost: x\n",
       .outcome = Outcome::Malformed},
      {.name = "bare carriage return in a line",
       .bytes = "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "carriage return before the line's end",
       .bytes = "GET / HTTP/1.1\r\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "no target", .bytes = "GET HTTP/1.1\r\n\r\n", .outcome = Outcome::Malformed},
      {.name = "no version", .bytes = "GET /\r\n\r\n", .outcome = Outcome::Malformed},
      {.name = "two blanks", .bytes = "GET  / HTTP/1.1\r\n\r\n", .outcome = Outcome::Malformed},
      {.name = "blank in the target",
       .bytes = "GET /a b HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "blank after the version",
       .bytes = "GET / HTTP/1.1 \r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "blank before the method",
       .bytes = " GET / HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "unknown version", .bytes = "GET / HTTP/2.0\r\n\r\n", .outcome = Outcome::Malformed},
      {.name = "version in lower case",
       .bytes = "GET / http/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "method not a token",
       .bytes = "GE(T / HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "byte above ASCII in the target",
       .bytes = "GET /\xc3\xa9 HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "delete in the target",
       .bytes = "GET /\x7f HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "control byte in the target",
       .bytes = "GET /\x01 HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "nul in the method",
       .bytes = "G" + nul + "T / HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "nul in the target",
       .bytes = "GET /" + nul + " HTTP/1.1\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "nul in a field name",
       .bytes = "GET / HTTP/1.1\r\nHo" + nul + "st: x\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "nul in a field value",
       .bytes = "GET / HTTP/1.1\r\nHost: a" + nul + "b\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "field without colon",
       .bytes = "GET / HTTP/1.1\r\nHost\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "field without name",
       .bytes = "GET / HTTP/1.1\r\n: x\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "blank before colon",
       .bytes = "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "tab before colon",
       .bytes = "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "folded field",
       .bytes = "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n",
       .outcome = Outcome::Malformed},
      {.name = "folded field that looks like one",
       .bytes = "GET / HTTP/1.1\r\nX-A: 1\r\n\tX-B: 2\r\n\r\n",
       .outcome = Outcome::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadParse got = parse_request_head(c.bytes);
    // An ASSERT, because the checks below read a head that has meaning only after the expected
    // outcome. A mismatch ends the whole test, so later rows don't run.
    ASSERT_EQ(outcome_name(got.outcome), outcome_name(c.outcome));
    if (c.outcome != Outcome::Complete) {
      continue;
    }
    EXPECT_EQ(got.head.method, c.method);
    EXPECT_EQ(got.head.target, c.target);
    EXPECT_EQ(got.head.version, c.version);
    EXPECT_EQ(got.head.headers.fields(), c.fields);
    // A row size of 0 stands for the whole input; no Complete head is 0 bytes long, so the value
    // is free for that use.
    EXPECT_EQ(got.size, c.size == 0 ? c.bytes.size() : c.size);
  }
}

// What the connection makes of the fields that frame the body. Where the framing gives no length
// the body can't be read; a route that wants one answers 411 or 400 from the fields themselves.
TEST(FramingOf, ReadsTheBodyLengthAndTheConnectionsFate) {
  // One row: the version and the raw field lines of a PUT head, each line with its own CR LF, and
  // the framing expected from them.
  struct Case {
    std::string name, version, fields;
    // Nothing where the body can't be read.
    std::optional<std::uint64_t> length = std::nullopt;
    bool keep_alive = true;
    bool expect_continue = false;
  };
  // Two lengths agree by number, not by spelling: 5 and +05 both read as 5. A good value doesn't
  // make up for an unreadable one before it, and a Transfer-Encoding field takes the length away,
  // for chunked and identity alike. The HTTP/1.0 row asks for both keep-alive and 100-continue and
  // gets neither.
  const std::vector<Case> cases = {
      {.name = "no length: no body", .version = "HTTP/1.1", .fields = "", .length = 0},
      {.name = "length", .version = "HTTP/1.1", .fields = "Content-Length: 5\r\n", .length = 5},
      {.name = "blanks around it",
       .version = "HTTP/1.1",
       .fields = "Content-Length: \t5 \r\n",
       .length = 5},
      {.name = "plus sign", .version = "HTTP/1.1", .fields = "Content-Length: +5\r\n", .length = 5},
      {.name = "minus sign", .version = "HTTP/1.1", .fields = "Content-Length: -1\r\n"},
      {.name = "list", .version = "HTTP/1.1", .fields = "Content-Length: 1,2\r\n"},
      {.name = "not a number", .version = "HTTP/1.1", .fields = "Content-Length: 5x\r\n"},
      {.name = "empty", .version = "HTTP/1.1", .fields = "Content-Length:\r\n"},
      {.name = "largest",
       .version = "HTTP/1.1",
       .fields = "Content-Length: 18446744073709551615\r\n",
       .length = 18446744073709551615u},
      {.name = "past 64 bits",
       .version = "HTTP/1.1",
       .fields = "Content-Length: 18446744073709551616\r\n"},
      {.name = "two that agree",
       .version = "HTTP/1.1",
       .fields = "Content-Length: 5\r\ncontent-length: +05\r\n",
       .length = 5},
      {.name = "two that differ",
       .version = "HTTP/1.1",
       .fields = "Content-Length: 5\r\nContent-Length: 6\r\n"},
      {.name = "a good one after a bad one",
       .version = "HTTP/1.1",
       .fields = "Content-Length: x\r\nContent-Length: 5\r\n"},
      {.name = "chunked", .version = "HTTP/1.1", .fields = "Transfer-Encoding: chunked\r\n"},
      {.name = "chunked with length",
       .version = "HTTP/1.1",
       .fields = "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {.name = "any transfer coding",
       .version = "HTTP/1.1",
       .fields = "transfer-encoding: identity\r\nContent-Length: 5\r\n"},
      {.name = "asked to close",
       .version = "HTTP/1.1",
       .fields = "Connection: keep-alive, Close\r\n",
       .length = 0,
       .keep_alive = false},
      {.name = "HTTP/1.0",
       .version = "HTTP/1.0",
       .fields = "Connection: keep-alive\r\nExpect: 100-continue\r\n",
       .length = 0,
       .keep_alive = false},
      {.name = "waits for the interim answer",
       .version = "HTTP/1.1",
       .fields = "Expect: 100-Continue\r\nContent-Length: 5\r\n",
       .length = 5,
       .expect_continue = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadParse parse =
        parse_request_head("PUT /v2/assets/a " + c.version + "\r\n" + c.fields + "\r\n");
    // Lengths such as -1 or 1,2 must still parse as Complete: the parser keeps the values as sent
    // and leaves judging them to framing_of.
    ASSERT_EQ(outcome_name(parse.outcome), outcome_name(Outcome::Complete));
    const Framing framing = framing_of(parse.head);
    // Compares optionals, so a length of 0 (no body) and no value at all (a body that can't be
    // read) stay distinct.
    EXPECT_EQ(framing.length, c.length);
    EXPECT_EQ(framing.keep_alive, c.keep_alive);
    EXPECT_EQ(framing.expect_continue, c.expect_continue);
  }
}

// Good heads, each with the byte ranges of what it says, to judge what a changed byte may change.
struct Sample {
  std::string bytes;
  HeadParse parse;
  // Where each part lies: [begin, end) of the method, the target and the version, and of each
  // field's line with its CR LF.
  std::pair<std::size_t, std::size_t> method, target, version;
  // In the order of the lines, so that index i here matches index i in the parsed fields.
  std::vector<std::pair<std::size_t, std::size_t>> fields;
};

// Finds the parts by plain searches, so the ranges don't depend on the parser under test. This
// works only for a head that starts with its method, has one space on either side of the target
// and ends with its blank line. The POST sample below gives [0, 4) for the method, [5, 10) for the
// target, [11, 19) for the version and [21, 41) for its one field.
Sample sample(std::string bytes) {
  Sample s;
  s.bytes = std::move(bytes);
  s.parse = parse_request_head(s.bytes);
  const std::size_t first = s.bytes.find(' ');
  const std::size_t second = s.bytes.find(' ', first + 1);
  std::size_t eol = s.bytes.find("\r\n");
  s.method = {0, first};
  s.target = {first + 1, second};
  s.version = {second + 1, eol};
  // Stops when only the blank line's two bytes are left: in the 43-byte POST sample begin becomes
  // 41 after the field, and 41 + 2 is no longer less than 43.
  for (std::size_t begin = eol + 2; begin + 2 < s.bytes.size(); begin = eol + 2) {
    eol = s.bytes.find("\r\n", begin);
    s.fields.emplace_back(begin, eol + 2);
  }
  return s;
}

// Between them these cover both versions, a target with a query, heads with and without
// Content-Length, and values that hold colons. A new one must keep to the form sample() relies on.
std::vector<Sample> samples() {
  return {
      sample("GET /v2/assets?since=2026-01-01T00:00:00Z HTTP/1.1\r\nHost: 127.0.0.1:47821\r\n"
             "Accept: */*\r\nX-GX-Device: 3f2a9c\r\nConnection: keep-alive\r\n\r\n"),
      sample("PUT /v2/uploads/7/chunks/3 HTTP/1.1\r\nHost: 10.0.0.2\r\nContent-Length: 1048576\r\n"
             "X-GX-Device: 3f2a9c\r\nX-GX-Chunk-Size: 1048576\r\nX-GX-Auth: a1b2:c3\r\n\r\n"),
      sample("POST /pair HTTP/1.0\r\nContent-Length: 12\r\n\r\n"),
  };
}

// The range is half open: with a method at [0, 4), byte 3 is inside and byte 4, the space after
// it, is not. The request line's separators and the final blank line therefore lie in no part, and
// changing them may alter none.
bool inside(std::size_t at, std::pair<std::size_t, std::size_t> range) {
  return at >= range.first && at < range.second;
}

// Bytes arrive in pieces: a good head cut anywhere is waited for, never refused, never taken.
TEST(ParseRequestHead, EveryCutOfAGoodHeadIsIncomplete) {
  for (const Sample& s : samples()) {
    // Checks the sample itself first: unless it is a whole head of exactly its own length, the
    // cuts below prove nothing.
    ASSERT_EQ(outcome_name(s.parse.outcome), outcome_name(Outcome::Complete)) << s.bytes;
    ASSERT_EQ(s.parse.size, s.bytes.size());
    for (std::size_t n = 0; n < s.bytes.size(); ++n) {
      const HeadParse got = parse_request_head(std::string_view(s.bytes).substr(0, n));
      EXPECT_EQ(outcome_name(got.outcome), outcome_name(Outcome::Incomplete))
          << "first " << n << " bytes of " << s.bytes;
    }
  }
}

// A byte changed anywhere gets the head refused or waited for, or read with only the part that
// byte lies in changed: never another method, target or body length, nor a field moved or lost.
TEST(ParseRequestHead, AChangedByteChangesNothingButItsOwnPart) {
  // Built from a list of characters, which keeps the leading nul; a literal would end at it. The
  // set mixes bytes that give a head its structure with a plain letter and bytes outside printable
  // ASCII.
  const std::string replacements = {'\0', '\r', '\n', ' ', ':', 'A', '\x7f', '\xff'};
  for (const Sample& s : samples()) {
    const std::optional<std::uint64_t> length = framing_of(s.parse.head).length;
    for (std::size_t at = 0; at < s.bytes.size(); ++at) {
      for (const char r : replacements) {
        std::string bytes = s.bytes;
        // Changes a fresh copy, so at most one byte differs from the sample. Where the byte
        // already had that value, the head is unchanged and the checks must hold all the same.
        bytes[at] = r;
        const HeadParse got = parse_request_head(bytes);
        SCOPED_TRACE(::testing::Message() << "byte " << at << " of " << s.bytes << " made "
                                          << static_cast<int>(static_cast<unsigned char>(r)));
        if (got.outcome != Outcome::Complete) {
          continue;
        }
        // The head must still end at the same byte, or the start of the body would move with the
        // change.
        EXPECT_EQ(got.size, s.parse.size);
        if (!inside(at, s.method)) {
          EXPECT_EQ(got.head.method, s.parse.head.method);
        }
        if (!inside(at, s.target)) {
          EXPECT_EQ(got.head.target, s.parse.head.target);
        }
        if (!inside(at, s.version)) {
          EXPECT_EQ(got.head.version, s.parse.head.version);
        }
        const std::vector<Headers::Field>& was = s.parse.head.headers.fields();
        const std::vector<Headers::Field>& is = got.head.headers.fields();
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(is.size(), was.size());
        bool in_length_field = false;
        for (std::size_t i = 0; i < was.size(); ++i) {
          if (inside(at, s.fields[i])) {
            // Looks at the name before and after the change, as one byte may spoil the name
            // Content-Length or turn another name into it, and either may change the body length.
            // Making the C of the POST sample's Content-Length an A, for one, leaves no length
            // field, so 12 becomes 0.
            in_length_field = equals_ignoring_case(was[i].name, "content-length") ||
                              equals_ignoring_case(is[i].name, "content-length");
          } else {
            EXPECT_EQ(is[i], was[i]);
          }
        }
        if (!in_length_field) {
          EXPECT_EQ(framing_of(got.head).length, length);
        }
      }
    }
  }
}

}  // namespace
}  // namespace glimmerbox_core::server::http
