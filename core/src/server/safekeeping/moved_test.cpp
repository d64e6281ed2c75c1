#include "core/src/server/safekeeping/moved.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/identity.h"
#include "core/src/log.h"
#include "core/src/removed_phones.h"
#include "core/src/server/http/runtime.h"
#include "core/src/server/lifecycle.h"
#include "core/src/server/state.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/take_over.h"
#include "tests/support/env.h"
#include "tests/support/file_calls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_core::server::moved {
namespace {

using glimmerbox_test::read_file;
using glimmerbox_test::write_file;
namespace fs = std::filesystem;

UtcTime at(std::string_view text) {
  const auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return UtcTime{parsed->seconds} + std::chrono::nanoseconds{parsed->nanos};
}

// 2024-06-01T12:00:00Z is Unix second 1717243200.
const UtcTime kStart = at("2024-06-01T12:00:00.7Z");
constexpr std::string_view kStartFolder = "1717243200";

template <typename T>
T ok_value(CoreResult<T> result) {
  EXPECT_TRUE(result) << (result ? std::string() : result.error().display());
  return result ? *std::move(result) : T{};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A library served by the first user, with phones paired under its key.
class TakeOver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = identity::ensure_identity_key(layout());
    ASSERT_TRUE(key) << key.error().display();
    old_public_key_ = crypto::public_key_hex(*key);
    old_key_file_ = read_file(identity::identity_key_path(layout()));
  }

  [[nodiscard]] const layout::LibraryLayout& layout() const { return library_.layout(); }
  [[nodiscard]] fs::path metadata() const { return layout::metadata_dir(library_.root()); }
  [[nodiscard]] ServerConfig config() const {
    ServerConfig config;
    config.index_backups_dir = pc_ / "index-backups";
    return config;
  }

  // The store under the library's current key, as the user whose folders are in use.
  std::optional<store::Store> open_store() {
    auto key = identity::read_identity_key(layout());
    EXPECT_TRUE(key) << key.error().display();
    if (!key) {
      return std::nullopt;
    }
    auto opened = store::Store::open(layout(), config(),
                                     identity::index_mac_key(*key, uuid_text(layout().library_id)));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::optional<store::Store>(*std::move(opened)) : std::nullopt;
  }

  // Pairs `phones` phones and removes the first `removed` of them.
  void pair_phones(int phones, int removed) {
    auto store = open_store();
    ASSERT_TRUE(store);
    for (int i = 0; i < phones; ++i) {
      auto token = store->create_pairing_token(std::nullopt, false, std::nullopt, kStart);
      ASSERT_TRUE(token);
      auto outcome = store->complete_pairing(*token, "04" + std::string(128, char('a' + i)),
                                             "phone", "ios", kStart);
      ASSERT_TRUE(outcome && *outcome);
      if (i < removed) {
        ASSERT_TRUE(store->remove_device((*outcome)->device_id));
      }
    }
    // One offer left open: the take-over must drop it.
    ASSERT_TRUE(store->create_pairing_token(std::nullopt, false, std::nullopt, kStart));
  }

  glimmerbox_test::UserDirs user_;
  glimmerbox_test::TestLibrary library_;
  glimmerbox_test::TempDir pc_;
  std::string old_public_key_;
  std::string old_key_file_;
};

TEST_F(TakeOver, OfALibraryWhoseKeysOpenHereIsAConflictAndChangesNothing) {
  write_file(metadata() / kRelayKeyFile, "relay");
  const auto before = names_in(metadata());

  const auto moved = move_library_here(layout(), config(), kStart);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), "conflict");
  EXPECT_EQ(moved.error().status(), 409);
  EXPECT_EQ(moved.error().retry(), RetryAdvice::Never);
  EXPECT_EQ(moved.error().message(), "this library's keys open here: there's nothing to move");
  EXPECT_EQ(names_in(metadata()), before);
  EXPECT_EQ(read_file(identity::identity_key_path(layout())), old_key_file_);
  EXPECT_EQ(read_file(metadata() / kRelayKeyFile), "relay");
}

TEST_F(TakeOver, GivesNewKeysAndCountsThePhonesThatMustPairAgain) {
  pair_phones(3, 1);
  user_.use_other_user();
  ASSERT_FALSE(identity::identity_key_opens_here(layout()));

  log::Capture capture;
  const auto moved = move_library_here(layout(), config(), kStart);
  ASSERT_TRUE(moved) << moved.error().message();
  const auto folder = metadata() / kOldKeysFolder / kStartFolder;
  // The removed phone needs no pairing.
  EXPECT_EQ(*moved, (MoveReport{2, path_text(folder)}));
  EXPECT_EQ(to_json(*moved).dump(),
            fmt::format(R"({{"phones_to_pair":2,"old_keys":"{}"}})", path_text(folder)));
  EXPECT_TRUE(capture.contains(fmt::format(
      "INFO glimmerbox_core::server::moved: library moved to this PC: new keys made; phones "
      "pair again phones_to_pair=2 old_keys={}",
      path_text(folder))));

  // Without relay.key and account.key only the identity key was set aside, unchanged.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"identity.key"});
  EXPECT_EQ(read_file(folder / "identity.key"), old_key_file_);
  EXPECT_FALSE(fs::exists(metadata() / kRelayKeyFile));

  // The new key opens for this user and is another key.
  ASSERT_TRUE(identity::identity_key_opens_here(layout()));
  EXPECT_NE(crypto::public_key_hex(*identity::read_identity_key(layout())), old_public_key_);

  // Under the new key: every phone row unsigned, no pairing offer left, the removal still listed
  // in a file that checks.
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->removed_phones_problem());
  const auto rows = store->list_devices();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.integrity, store::RowIntegrity::Unsigned);
  }
  EXPECT_EQ(store->conn().query_int64("SELECT COUNT(*) FROM pairing_tokens"),
            sqlite::Result<std::int64_t>(0));
  const auto removed = index_backup::read_removed_phones(
      layout(), identity::index_mac_key(*identity::read_identity_key(layout()),
                                        uuid_text(layout().library_id)));
  ASSERT_TRUE(std::holds_alternative<std::vector<store::RemovedPhone>>(removed));
  EXPECT_EQ(std::get<std::vector<store::RemovedPhone>>(removed).size(), 1u);

  // Taken over once, the library's keys open here now.
  store.reset();
  EXPECT_EQ(move_library_here(layout(), config(), kStart + std::chrono::seconds(9)).error().code(),
            "conflict");
}

TEST_F(TakeOver, SetsAsideTheRelayAndAccountKeysToo) {
  write_file(metadata() / kRelayKeyFile, "relay");
  write_file(metadata() / kAccountKeyFile, "account");
  user_.use_other_user();

  const auto moved = move_library_here(layout(), config(), kStart);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->phones_to_pair, 0u);
  const fs::path folder = moved->old_keys;
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"account.key", "identity.key", "relay.key"}));
  EXPECT_EQ(read_file(folder / "relay.key"), "relay");
  EXPECT_EQ(read_file(folder / "account.key"), "account");
  EXPECT_FALSE(fs::exists(metadata() / kRelayKeyFile));
  EXPECT_FALSE(fs::exists(metadata() / kAccountKeyFile));
}

TEST_F(TakeOver, StoppedByAFileThatWontMoveKeepsWhatMovedAndALaterOneMovesTheRest) {
  write_file(metadata() / kRelayKeyFile, "relay");
  write_file(metadata() / kAccountKeyFile, "account");
  // Something already lies where relay.key would go: it is never replaced.
  const auto first = old_keys_folder(layout(), kStart);
  write_file(first / kRelayKeyFile, "in the way");
  user_.use_other_user();

  const auto failed = move_library_here(layout(), config(), kStart);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "internal");
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(failed.error().message(),
            fmt::format("{}: File exists", path_text(metadata() / kRelayKeyFile)));
  EXPECT_EQ(read_file(first / "identity.key"), old_key_file_);
  EXPECT_EQ(read_file(first / kRelayKeyFile), "in the way");
  EXPECT_EQ(read_file(metadata() / kRelayKeyFile), "relay");
  EXPECT_EQ(read_file(metadata() / kAccountKeyFile), "account");
  // No new key was made.
  EXPECT_FALSE(fs::exists(identity::identity_key_path(layout())));

  const auto later = kStart + std::chrono::seconds(5);
  const auto moved = move_library_here(layout(), config(), later);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(fs::path(moved->old_keys), old_keys_folder(layout(), later));
  EXPECT_EQ(names_in(moved->old_keys), (std::vector<std::string>{"account.key", "relay.key"}));
  EXPECT_EQ(read_file(first / "identity.key"), old_key_file_);
  EXPECT_TRUE(identity::identity_key_opens_here(layout()));
}

// Stops every take-over after the named step, until it goes out of scope.
class StopAfter {
 public:
  explicit StopAfter(std::string_view step) {
    set_take_over_step_hook([step](std::string_view done) { return done == step; });
  }
  ~StopAfter() { set_take_over_step_hook({}); }
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;
};

// The integrity of every phone row under the library's current key.
std::vector<store::RowIntegrity> integrities(store::Store& store) {
  std::vector<store::RowIntegrity> found;
  const auto rows = store.list_devices();
  EXPECT_TRUE(rows) << rows.error().message();
  for (const auto& row : rows.value_or(std::vector<store::DeviceRow>{})) {
    found.push_back(row.integrity);
  }
  return found;
}

class TakeOverStopped : public TakeOver, public ::testing::WithParamInterface<std::string_view> {
 protected:
  // How many set-aside folders hold the old identity key, unchanged.
  int old_key_copies() {
    int copies = 0;
    for (const auto& entry : fs::directory_iterator(metadata() / kOldKeysFolder)) {
      const auto key = entry.path() / "identity.key";
      copies += fs::exists(key) && read_file(key) == old_key_file_ ? 1 : 0;
    }
    return copies;
  }
};

// Cut short after any of its steps (a failure there, or the program stopping), the take-over is
// finished by the next one: the phones' rows lose the old key's MACs, so that they pair again
// rather than being refused as tampered, and no mark is left.
TEST_P(TakeOverStopped, AfterAnyStepIsFinishedByTheNextTry) {
  const std::string_view step = GetParam();
  pair_phones(3, 1);
  user_.use_other_user();
  {
    StopAfter stop(step);
    const auto stopped = move_library_here(layout(), config(), kStart);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), fmt::format("take-over stopped after {}", step));
  }
  const bool marked = step != kStepFolderMade && step != kStepKeysSetAside;
  EXPECT_EQ(ok_value(store::unfinished_take_overs(layout())).size(), marked ? 1u : 0u);

  const auto later = kStart + std::chrono::seconds(5);
  const auto moved = move_library_here(layout(), config(), later);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->phones_to_pair, 2u);
  // A marked take-over is finished in its own folder; one stopped before it marked its folder is
  // begun again in a folder of its own.
  EXPECT_EQ(fs::path(moved->old_keys), old_keys_folder(layout(), marked ? kStart : later));
  EXPECT_EQ(old_key_copies(), 1);
  EXPECT_TRUE(ok_value(store::unfinished_take_overs(layout())).empty());

  ASSERT_TRUE(identity::identity_key_opens_here(layout()));
  EXPECT_NE(crypto::public_key_hex(*identity::read_identity_key(layout())), old_public_key_);
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->unfinished_take_over());
  EXPECT_EQ(integrities(*store),
            std::vector<store::RowIntegrity>(3, store::RowIntegrity::Unsigned));
  EXPECT_EQ(store->conn().query_int64("SELECT COUNT(*) FROM pairing_tokens"),
            sqlite::Result<std::int64_t>(0));
  store.reset();
  EXPECT_EQ(move_library_here(layout(), config(), later + std::chrono::seconds(5)).error().code(),
            "conflict");
}

INSTANTIATE_TEST_SUITE_P(EachStep, TakeOverStopped,
                         ::testing::Values(kStepFolderMade, kStepKeysSetAside, kStepMarked,
                                           kStepKeyMade, kStepStoreOpened, kStepMacsReset),
                         [](const auto& info) { return std::string(info.param); });

// The next time the library is opened to be served on this PC, a take-over cut short after it
// marked its folder is finished there: its phones pair again rather than being refused as
// tampered, and nothing needs the user to take the library over a second time.
class TakeOverCutShort : public TakeOverStopped {};

TEST_P(TakeOverCutShort, IsFinishedWhenTheLibraryIsNextServed) {
  pair_phones(3, 1);
  user_.use_other_user();
  {
    StopAfter stop(GetParam());
    ASSERT_FALSE(move_library_here(layout(), config(), kStart));
  }
  ASSERT_EQ(ok_value(store::unfinished_take_overs(layout())).size(), 1u);

  {
    http::Runtime runtime;
    log::Capture capture;
    auto served = open_server_state(runtime, layout(), config());
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_TRUE(capture.contains("finishing the library's take-over that was cut short"));
    EXPECT_FALSE(capture.contains("take-over didn't finish"));
    EXPECT_NE(served->public_key_hex(), old_public_key_);
  }
  EXPECT_TRUE(ok_value(store::unfinished_take_overs(layout())).empty());
  EXPECT_EQ(old_key_copies(), 1);
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->unfinished_take_over());
  EXPECT_EQ(integrities(*store),
            std::vector<store::RowIntegrity>(3, store::RowIntegrity::Unsigned));
}

INSTANTIATE_TEST_SUITE_P(EachMarkedStep, TakeOverCutShort,
                         ::testing::Values(kStepMarked, kStepKeyMade, kStepStoreOpened,
                                           kStepMacsReset),
                         [](const auto& info) { return std::string(info.param); });

// A store that fails to open under the new key leaves the take-over marked. Opened once it can
// be, the store reports it (with one warning) while every phone is refused as tampered; the next
// take-over finishes it instead of answering that the keys open here.
TEST_F(TakeOver, WhoseStoreWouldntOpenIsReportedAtOpenAndFinishedByTheNextTry) {
  pair_phones(2, 0);
  user_.use_other_user();
  const auto index = layout::index_path(layout());
  const auto away = fs::path(index.string() + ".away");
  fs::rename(index, away);
  fs::create_directory(index);
  ASSERT_FALSE(move_library_here(layout(), config(), kStart));
  fs::remove(index);
  fs::rename(away, index);

  const auto folder = old_keys_folder(layout(), kStart);
  ASSERT_TRUE(identity::identity_key_opens_here(layout()));
  {
    log::Capture capture;
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->unfinished_take_over(), folder);
    const auto lines = capture.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.starts_with("WARN") &&
                                     line.contains("the library's take-over didn't finish");
                            }),
              1);
    EXPECT_TRUE(capture.contains(fmt::format(
        "WARN glimmerbox_core::server::store: the library's take-over didn't finish; its phones "
        "are refused until it does old_keys={}",
        path_text(folder))));
    EXPECT_EQ(integrities(*store),
              std::vector<store::RowIntegrity>(2, store::RowIntegrity::Tampered));
  }

  log::Capture capture;
  const auto moved = move_library_here(layout(), config(), kStart + std::chrono::seconds(5));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, (MoveReport{2, path_text(folder)}));
  EXPECT_FALSE(capture.contains("take-over didn't finish"));
  EXPECT_FALSE(fs::exists(folder / kTakeOverMark));
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->unfinished_take_over());
  EXPECT_EQ(integrities(*store),
            std::vector<store::RowIntegrity>(2, store::RowIntegrity::Unsigned));
}

// A key made by a take-over that was cut short, and that doesn't open for whoever tries next, is
// taken over anew like any other; finishing clears the earlier take-over's mark too.
TEST_F(TakeOver, CutShortAndThenTakenOverByAnotherUserLeavesNoMark) {
  pair_phones(2, 0);
  user_.use_other_user();
  {
    StopAfter stop(kStepKeyMade);
    ASSERT_FALSE(move_library_here(layout(), config(), kStart));
  }
  user_.use_first_user();
  ASSERT_FALSE(identity::identity_key_opens_here(layout()));

  const auto later = kStart + std::chrono::seconds(5);
  const auto moved = move_library_here(layout(), config(), later);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, (MoveReport{2, path_text(old_keys_folder(layout(), later))}));
  EXPECT_EQ(names_in(old_keys_folder(layout(), later)), std::vector<std::string>{"identity.key"});
  EXPECT_TRUE(ok_value(store::unfinished_take_overs(layout())).empty());
  auto store = open_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->unfinished_take_over());
  EXPECT_EQ(integrities(*store),
            std::vector<store::RowIntegrity>(2, store::RowIntegrity::Unsigned));
}

TEST_F(TakeOver, AKeySetAsideDespiteAnErrorLetsTheTakeOverGoOn) {
  log::Capture capture;
  user_.use_other_user();
  const auto moved = [&] {
    glimmerbox_test::FileCalls calls;
    calls.fail(platform::FileCall::FlushFolder, old_keys_folder(layout(), kStart), EIO);
    return move_library_here(layout(), config(), kStart);
  }();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(read_file(fs::path(moved->old_keys) / "identity.key"), old_key_file_);
  EXPECT_TRUE(identity::identity_key_opens_here(layout()));
  EXPECT_TRUE(capture.contains("key file set aside, but finishing the move failed"));
}

TEST(OldKeysFolder, IsNamedByTheSecondTheTakeOverBegan) {
  layout::LibraryLayout layout;
  layout.root = "/lib";
  for (const auto& [time, name] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"2024-06-01T12:00:00Z", "1717243200"},
           {"2024-06-01T12:00:00.999Z", "1717243200"},
           {"1970-01-01T00:00:00Z", "0"},
           {"1969-12-31T23:59:59.5Z", "-1"},
       }) {
    EXPECT_EQ(old_keys_folder(layout, at(time)),
              fs::path("/lib/.glimmerbox/keys-from-another-pc") / name)
        << time;
  }
}

}  // namespace
}  // namespace glimmerbox_core::server::moved
