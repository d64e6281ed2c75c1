/*
 * Feeds whole JSON texts to the reader and compares the resulting values or error messages, then
 * does the same for written output. A small record type is read through `parse_as`, which parses
 * the text first and calls the record's own `from_json` only if that succeeds, so a fault of the
 * document is reported before any fault of its members. Other tests call `parse` directly to pin
 * down error positions and the limits on nesting and value count, using generated texts that sit
 * exactly at a limit and one past it.
 */
#include "core/src/json.h"

#include <gtest/gtest.h>

#include "core/src/base/try.h"

namespace glimmerbox_core::json {
namespace {

// Having a `from_json` that returns `Read<Marker>` satisfies the `Record` concept, so
// `read<Marker>` calls it instead of looking for a `Reader` specialization.
struct Marker {
  std::string library_id;
  std::int64_t format_version = 0;
  std::optional<std::string> note;
  std::vector<std::uint32_t> sizes;

  // Members are read in a fixed order and the first failure is returned, so that order decides
  // which message a record with several faults gives.
  static Read<Marker> from_json(const Json& value) {
    std::string id = GX_TRY(field<std::string>(value, "library_id"));
    const std::int64_t version = GX_TRY(field<std::int64_t>(value, "format_version"));
    std::optional<std::string> note = GX_TRY(field<std::optional<std::string>>(value, "note"));
    // Reading the list as an optional lets `sizes` be absent or null; both end up as an empty
    // vector below.
    const auto sizes = GX_TRY(field<std::optional<std::vector<std::uint32_t>>>(value, "sizes"));
    return Marker{std::move(id), version, std::move(note),
                  sizes.value_or(std::vector<std::uint32_t>{})};
  }
};

TEST(Json, RecordsReadTheirMembersAndIgnoreUnknownOnes) {
  const auto m = parse_as<Marker>(
      R"({"library_id": "abc", "format_version": 1, "added_later": [1, {"x": 2}], "sizes": [3]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->library_id, "abc");
  EXPECT_EQ(m->format_version, 1);
  EXPECT_FALSE(m->note);
  EXPECT_EQ(m->sizes, std::vector<std::uint32_t>{3});

  const auto with_null = parse_as<Marker>(R"({"library_id":"a","format_version":0,"note":null})");
  ASSERT_TRUE(with_null) << with_null.error();
  EXPECT_FALSE(with_null->note);
}

TEST(Json, FaultsGiveTheReadersMessage) {
  // The duplicate `k` sits in a member the record ignores, yet it fails because duplicates are
  // found while parsing. An integer out of range is an "invalid value", while 1.5 is an "invalid
  // type". 4294967296 is one more than a `uint32_t` holds. The index comes before the field name
  // because the vector reader adds its part first.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"format_version": 1})", "missing field `library_id`"},
      {R"({"library_id": "a", "library_id": "b", "format_version": 1})",
       "duplicate field `library_id`"},
      {R"({"library_id": "a", "format_version": 1, "x": {"k": 1, "k": 2}})", "duplicate field `k`"},
      {R"({"library_id": 7, "format_version": 1})",
       "invalid type: integer `7`, expected a string for field `library_id`"},
      {R"({"library_id": "a", "format_version": 1.5})",
       "invalid type: floating point `1.5`, expected an integer from -9223372036854775808 to "
       "9223372036854775807 for field `format_version`"},
      {R"({"library_id": "a", "format_version": 1, "sizes": [1, -2]})",
       "invalid value: integer `-2`, expected an integer from 0 to 4294967295 at index 1 for "
       "field `sizes`"},
      {R"({"library_id": "a", "format_version": 1, "sizes": [4294967296]})",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 at index 0 "
       "for field `sizes`"},
      {R"(["a", 1])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    const auto m = parse_as<Marker>(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.message) << c.text;
  }
}

TEST(Json, SyntaxErrorsNameTheirPosition) {
  // Columns count bytes since the last newline, up to and including the faulty one: in `  "b":
  // tru}` the brace is byte 11. Texts holding a NUL are built with an explicit length, since
  // construction from a plain literal would stop at the NUL.
  const struct {
    std::string text;
    const char* ends_with;
  } cases[] = {
      {"{\"a\": 1,\n  \"b\": tru}", " at line 2 column 11"},
      {"", " at line 1 column 0"},
      {"{\"a\": 1} x", " at line 1 column 10"},
      {"\"\xff\"", " at line 1 column 2"},
      {std::string("{\"since\":0}\0x", 13), " at line 1 column 12"},
      {std::string("{\"since\":0}\0", 12), " at line 1 column 12"},
      {std::string("[\"a\0b\"]", 7), " at line 1 column 4"},
      {"{\"since\":0}\n \t{}", " at line 2 column 3"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_TRUE(value.error().ends_with(c.ends_with)) << value.error();
    // `fault_text` must have cut the library's numbered prefix from the message.
    EXPECT_EQ(value.error().find("json.exception"), std::string::npos) << value.error();
  }
}

// `levels` brackets around `inner`, each level opened by `open` and closed by `close`, in turn.
std::string nested(std::size_t levels, std::vector<std::string> open,
                   std::vector<std::string> close, std::string_view inner = "0") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) {
    text += open[i % open.size()];
  }
  text += inner;
  // Closes the innermost level first, so `i - 1` is the level's index in `open`. Three levels
  // alternating `[` and `{"k":` close as `]`, `}`, `]`.
  for (std::size_t i = levels; i > 0; --i) {
    text += close[(i - 1) % close.size()];
  }
  return text;
}

TEST(Json, NestingDeeperThanTheLimitIsRefusedAtTheBracketThatGoesPastIt) {
  // The position is that of the bracket opening level 65. Each `{"k":` takes 5 bytes, so for
  // objects it is 64 * 5 + 1 = 321; alternating pairs take 6, giving 32 * 6 + 1 = 193. In the last
  // case the outer object is level 1 and 18 bytes precede the arrays, so the 64th array bracket is
  // at 18 + 64 = 82.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> position;  // none: accepted
  } cases[] = {
      {"arrays 64 deep", nested(64, {"["}, {"]"}), std::nullopt},
      {"arrays 65 deep", nested(65, {"["}, {"]"}), "line 1 column 65"},
      {"arrays 100,000 deep", std::string(100000, '[') + std::string(100000, ']'),
       "line 1 column 65"},
      {"objects 64 deep", nested(64, {R"({"k":)"}, {"}"}), std::nullopt},
      {"objects 65 deep", nested(65, {R"({"k":)"}, {"}"}), "line 1 column 321"},
      {"arrays and objects 64 deep", nested(64, {"[", R"({"k":)"}, {"]", "}"}), std::nullopt},
      {"arrays and objects 65 deep", nested(65, {"[", R"({"k":)"}, {"]", "}"}),
       "line 1 column 193"},
      {"one level a line, 65 deep", nested(65, {"[\n"}, {"]"}), "line 65 column 1"},
      {"brackets inside a string 64 deep", nested(64, {"["}, {"]"}, R"("[[{{\"]]{[\\[")"),
       std::nullopt},
      {"brackets inside strings before the deep part",
       R"({"s":"\\\"[{","d":)" + nested(64, {"["}, {"]"}) + "}", "line 1 column 82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse(c.text);
    if (!c.position) {
      EXPECT_TRUE(value) << value.error();
      continue;
    }
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "nested deeper than 64 levels at " + *c.position);
  }
}

TEST(Json, NestingInsideAMemberTheRecordIgnoresCountsFromTheTop) {
  // The record's own object is level 1, so 63 arrays reach the limit and 64 pass it. The text
  // before the arrays is 45 bytes long, which puts the refused bracket at column 45 + 64 = 109.
  const auto with_later = [](std::size_t levels) {
    return R"({"library_id":"a","format_version":1,"later":)" + nested(levels, {"["}, {"]"}) + "}";
  };
  const auto read = parse_as<Marker>(with_later(63));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->library_id, "a");
  const auto refused = parse_as<Marker>(with_later(64));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nested deeper than 64 levels at line 1 column 109");
}

TEST(Json, DocumentsOfMoreValuesThanTheLimitAreRefused) {
  // The array itself is one value, each element another.
  const auto zeros = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
      text += i == 0 ? "0" : ",0";
    }
    return text + "]";
  };
  // With the array counted, `kMaxValues - 1` elements make exactly `kMaxValues` values; one more
  // element is refused.
  const auto at_limit = parse(zeros(kMaxValues - 1));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kMaxValues - 1);
  const auto beyond = parse(zeros(kMaxValues));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "more than 4194304 values in one document");
}

TEST(Json, OutputKeepsOrderAndUsesTwoSpaceIndentWithoutFinalNewline) {
  // `OrderedJson` keeps insertion order, whereas `Json` sorts its keys and would write
  // `created_at` first.
  OrderedJson record;
  record["library_id"] = "abc";
  record["format_version"] = 1;
  record["created_at"] = "2026-01-01T00:00:00Z";
  EXPECT_EQ(dump_pretty(record),
            "{\n  \"library_id\": \"abc\",\n  \"format_version\": 1,\n  \"created_at\": "
            "\"2026-01-01T00:00:00Z\"\n}");
  EXPECT_EQ(dump_compact(record),
            R"({"library_id":"abc","format_version":1,"created_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(dump_pretty(OrderedJson::object()), "{}");
  // The valid two-byte character passes through unchanged, while the lone `\xff` becomes the three
  // bytes of U+FFFD.
  EXPECT_EQ(dump_compact(Json("caf\xc3\xa9 / \xff")), "\"caf\xc3\xa9 / \xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace glimmerbox_core::json
