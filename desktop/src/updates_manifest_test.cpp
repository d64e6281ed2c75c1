/*
 * Checks version ordering and the manifest reader against tables of literal texts. The first test
 * compares each version in a rising list with its neighbour, then gives the parser texts that it
 * has to refuse. The second reads one full manifest field by field, then runs a table of small
 * ones through read_manifest, each with a running version and the answer expected for it. The
 * platform is passed in by name, so the results don't depend on the target the tests are built
 * for.
 */
#include "desktop/src/updates_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmerbox_desktop::updates {
namespace {

TEST(SemanticVersion, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const std::vector<std::string> ordered = {
      "0.1.1",      "0.1.2-alpha",  "0.1.2-alpha.1", "0.1.2-alpha.beta",
      "0.1.2-beta", "0.1.2-beta.2", "0.1.2-beta.11", "0.1.2-rc.1",
      "0.1.2",      "0.1.10",       "0.2.0",         "1.0.0",
      "10.0.0"};
  // Thirteen versions make twelve pairs. Two of them fail if numbers are compared as text:
  // "beta.2" before "beta.11", and 0.1.2 before 0.1.10.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    SCOPED_TRACE(ordered[i] + " < " + ordered[i + 1]);
    const auto a = SemanticVersion::parse(ordered[i]);
    const auto b = SemanticVersion::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  // Equality goes through `<=>`, so versions whose `build` fields differ still compare equal.
  EXPECT_EQ(*SemanticVersion::parse("1.2.3+build.7"), *SemanticVersion::parse("1.2.3"));
  // The last text has a major of twenty nines, above the 18446744073709551615 that a std::uint64_t
  // holds: it has to be refused, not wrapped round.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "v1.2.3",
        "1.2.3 ", "1.2.x", "1.2.3-a_b", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SemanticVersion::parse(bad).has_value());
  }
}

TEST(Manifest, OffersANewerReleaseForThisPlatformOnly) {
  // `extra` is a member the reader doesn't know and has to pass over. The two platforms have
  // different addresses, so picking the wrong entry shows in `url`.
  const std::string good = R"({"version": "0.1.3", "notes": "n", "pub_date": "2026-12-01T10:00:00Z",
      "extra": [1], "platforms": {"linux-x86_64": {"url": "https://h/p.deb", "signature": "c2ln"},
      "linux-aarch64": {"url": "https://h/a.deb", "signature": "YQ=="}}})";
  const auto offered = read_manifest(good, "0.1.2", "linux-x86_64");
  ASSERT_TRUE(offered.has_value()) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.1.3");
  EXPECT_EQ((*offered)->url, "https://h/p.deb");
  EXPECT_EQ((*offered)->signature, "c2ln");
  EXPECT_EQ((*offered)->notes, "n");

  struct Case {
    std::string name;
    std::string text;
    std::string running;
    std::string answer;  // "none", or the error
  };
  // Some rows also fix the order of the steps. The running version with empty `platforms` answers
  // "none", so versions are compared before a download is looked for; a bad `pub_date` with empty
  // `platforms` reports the date, not the download.
  const std::vector<Case> cases = {
      {"the running version", R"({"version": "0.1.2", "platforms": {}})", "0.1.2", "none"},
      {"an older one", R"({"version": "0.1.1", "platforms": {}})", "0.1.2", "none"},
      {"a pre-release of the running one", R"({"version": "0.1.2-rc.1", "platforms": {}})", "0.1.2",
       "none"},
      {"malformed JSON", R"({"version": )", "0.1.2",
       "the update manifest isn't valid: syntax error"},
      {"no version", R"({"platforms": {}})", "0.1.2",
       "the update manifest isn't valid: missing field `version`"},
      {"no platforms", R"({"version": "0.1.3"})", "0.1.2",
       "the update manifest isn't valid: missing field `platforms`"},
      {"a version that isn't one", R"({"version": "latest", "platforms": {}})", "0.1.2",
       "the update's version isn't a version: latest"},
      {"no entry for this platform",
       R"({"version": "0.1.3", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
       "0.1.2", "the update 0.1.3 has no download for linux-x86_64"},
      {"an entry without a signature",
       R"({"version": "0.1.3", "platforms": {"linux-x86_64": {"url": "u"}}})", "0.1.2",
       "the update manifest isn't valid: missing field `signature` for platform `linux-x86_64`"},
      {"a publication date that isn't a time",
       R"({"version": "0.1.3", "pub_date": "soon", "platforms": {}})", "0.1.2",
       "the update manifest isn't valid: `pub_date` isn't an RFC 3339 time: soon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_manifest(c.text, c.running, "linux-x86_64");
    if (c.answer == "none") {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_FALSE(read->has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      // Only the beginning is compared, because the JSON reader may add its own details after
      // "syntax error".
      EXPECT_TRUE(read.error().starts_with(c.answer)) << read.error();
    }
  }
}

}  // namespace
}  // namespace glimmerbox_desktop::updates
