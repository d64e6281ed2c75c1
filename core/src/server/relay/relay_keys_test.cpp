/*
 * Exercises the key files from both sides. Some tests save through the real functions and then
 * inspect the raw file; others plant a protected file of their own and watch how it is read.
 * Refused relay keys are compared byte for byte before and after, because leaving them untouched
 * matters as much as the error. The header value check needs no library, so its test stands
 * outside the fixture.
 */
#include "core/src/server/relay/relay_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/src/hash.h"
#include "core/src/key_protection.h"
#include "core/src/log.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_core::server::relay {
namespace {

class RelayKeysTest : public ::testing::Test {
 protected:
  // Writes straight to the path, so content the real functions would never produce can be planted.
  // The blob is protected for whichever user is current at the call. A failed assertion here ends
  // only this helper, not the test that called it.
  void write_protected(const std::filesystem::path& path, std::string_view secret) {
    auto blob = key_protection::protect(hash::bytes_of(secret));
    ASSERT_TRUE(blob);
    glimmerbox_test::write_file(path, std::string(blob->begin(), blob->end()));
  }

  // Members are built in order, so the user setup exists before the library and outlasts it.
  glimmerbox_test::UserDirs user_;
  glimmerbox_test::TestLibrary library_;
};

TEST_F(RelayKeysTest, TheSecretIsMadeOnceProtectedAndReadBack) {
  log::Capture capture;
  auto made = ensure_relay_key(library_.layout());
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->size(), kRelaySecretChars);
  EXPECT_TRUE(hash::decode_hex(*made));
  const std::string on_disk = glimmerbox_test::read_file(relay_key_path(library_.layout()));
  // Two checks on the raw bytes: they start with the protected format's mark, and the secret
  // doesn't appear in them as plain text.
  EXPECT_TRUE(on_disk.starts_with("GXP1"));
  EXPECT_EQ(on_disk.find(*made), std::string::npos);
  auto again = ensure_relay_key(library_.layout());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  // Two calls but one line: the second call finds the file and returns before the log statement.
  EXPECT_EQ(std::ranges::count(capture.lines(),
                               "INFO glimmerbox_core::relay: created the library's relay secret "
                               "(relay.key)"),
            1);
}

TEST_F(RelayKeysTest, ABadRelayKeyIsRefusedAndNeverReplaced) {
  const std::filesystem::path path = relay_key_path(library_.layout());
  const std::string damaged = fmt::format("{} is damaged", path_text(path));
  // Each case breaks one condition. The last has 62 + 2 = 64 bytes, so its length passes and only
  // its content can fail it.
  const struct {
    std::string name;
    std::string secret;
  } cases[] = {
      {"upper case", std::string(64, 'A')},
      {"63 characters", std::string(63, 'a')},
      {"65 characters", std::string(65, 'a')},
      {"not UTF-8", std::string(62, 'a') + "\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_protected(path, c.secret);
    const std::string before = glimmerbox_test::read_file(path);
    auto read = ensure_relay_key(library_.layout());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), CoreError::unavailable(damaged));
    EXPECT_EQ(glimmerbox_test::read_file(path), before);
  }

  // Made by another user: it doesn't open here, and stays as it was.
  user_.use_other_user();
  // The content is a well-formed secret, so the refusal can come only from the user it was
  // protected for.
  write_protected(path, std::string(64, 'b'));
  user_.use_first_user();
  const std::string theirs = glimmerbox_test::read_file(path);
  auto locked = ensure_relay_key(library_.layout());
  ASSERT_FALSE(locked);
  ASSERT_TRUE(locked.error().is<CoreError::Unavailable>());
  const std::string& text = locked.error().as<CoreError::Unavailable>().text;
  EXPECT_TRUE(
      text.starts_with(fmt::format("{} can't be unlocked by this Linux user (", path_text(path))))
      << text;
  // Only the identity key's loss unpairs phones; the relay secret is simply made anew.
  EXPECT_TRUE(text.ends_with(")")) << text;
  EXPECT_EQ(text.find("paired"), std::string::npos) << text;
  EXPECT_EQ(glimmerbox_test::read_file(path), theirs);
}

TEST_F(RelayKeysTest, TwoStartsRacingEndWithOneSecret) {
  constexpr int kMakers = 8;
  std::vector<std::string> secrets(kMakers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMakers; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] {
      auto made = ensure_relay_key(library_.layout());
      // A maker that fails leaves its error text in the slot, which then shows up in the
      // comparison below.
      secrets[i] = made ? *made : made.error().display();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // With every maker joined, this call reads the settled file, giving the secret all of them must
  // have answered.
  auto on_disk = ensure_relay_key(library_.layout());
  ASSERT_TRUE(on_disk);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(secret, *on_disk);
  }
}

TEST_F(RelayKeysTest, AccountFilesReadAsAnAccountOrNone) {
  const std::filesystem::path path = account_key_path(library_.layout());
  const std::string token(64, 'c');
  // An empty and a missing token both parse, then fall at the 64-character check. A repeated key
  // is refused rather than letting the last one win, while an unknown key is ignored.
  const struct {
    std::string name;
    std::string json;
    std::optional<Account> expected;
  } cases[] = {
      {"plain", fmt::format(R"({{"email":"a@example.org","token":"{}"}})", token),
       Account{"a@example.org", token}},
      {"extra keys", fmt::format(R"({{"email":"a@example.org","token":"{}","x":1}})", token),
       Account{"a@example.org", token}},
      {"array", fmt::format(R"(["a@example.org","{}"])", token), Account{"a@example.org", token}},
      {"empty token", R"({"email":"a@example.org","token":""})", std::nullopt},
      {"no token", R"({"email":"a@example.org"})", std::nullopt},
      {"62 characters", fmt::format(R"({{"email":"a","token":"{}"}})", std::string(62, 'c')),
       std::nullopt},
      {"upper case", fmt::format(R"({{"email":"a","token":"{}"}})", std::string(64, 'C')),
       std::nullopt},
      {"email twice", fmt::format(R"({{"email":"a","email":"b","token":"{}"}})", token),
       std::nullopt},
      {"no email", fmt::format(R"({{"token":"{}"}})", token), std::nullopt},
      {"not JSON", "email", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_protected(path, c.json);
    EXPECT_EQ(load_account(path), c.expected);
  }
  // Starts with the right mark but was never protected, so it fails at opening, before any JSON is
  // parsed.
  glimmerbox_test::write_file(path, "GXP1 not a protected blob");
  EXPECT_EQ(load_account(path), std::nullopt);
  EXPECT_EQ(load_account(library_.root() / "missing.key"), std::nullopt);
}

TEST_F(RelayKeysTest, SavingAnAccountReplacesTheOldOne) {
  ASSERT_TRUE(save_account(library_.layout(), Account{"a@example.org", std::string(64, 'd')}));
  EXPECT_EQ(load_library_account(library_.layout()),
            (Account{"a@example.org", std::string(64, 'd')}));
  // Without a token only the address is written, and that reads as no account.
  ASSERT_TRUE(save_account(library_.layout(), Account{"b@example.org", ""}));
  const std::string blob = glimmerbox_test::read_file(account_key_path(library_.layout()));
  // The file is opened directly because load_library_account answers none for a tokenless account
  // and couldn't show what was written.
  auto opened = key_protection::unprotect(hash::bytes_of(blob));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->bytes().begin(), opened->bytes().end()),
            R"({"email":"b@example.org"})");
  // None also proves that the first account's token didn't survive the second save.
  EXPECT_EQ(load_library_account(library_.layout()), std::nullopt);
}

TEST(RelayHeaderValues, ControlCharactersOtherThanTabAreRefused) {
  EXPECT_TRUE(is_header_value("Bearer abc\tdef"));
  EXPECT_TRUE(is_header_value(""));
  EXPECT_FALSE(is_header_value("a\nb"));
  EXPECT_FALSE(is_header_value("a\rb"));
  // The explicit length keeps the zero byte inside the text. Passed as a bare literal, the view
  // would end after "a" and be accepted.
  EXPECT_FALSE(is_header_value(std::string("a\0b", 3)));
  // DEL is 0x7f, above the 0x20 bound, so it depends on its own comparison.
  EXPECT_FALSE(is_header_value("a\x7f"));
}

}  // namespace
}  // namespace glimmerbox_core::server::relay
