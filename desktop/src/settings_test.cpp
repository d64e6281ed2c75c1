/*
 * Checks how settings.json is loaded, changed and written, using real files in a temporary folder
 * that each test gets anew from the fixture. A test puts bytes or a saved record in place, calls a
 * load or a change, then compares the raw file or a fresh load with a Settings value built by
 * hand. Captured log lines show whether a file was reported as unreadable. The last tests run
 * changes from several threads and kill a saving child process, so they need POSIX fork, pipes and
 * signals.
 */
#include "desktop/src/settings.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/uuid.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::settings {
namespace {

namespace log = glimmerbox_core::log;
using glimmerbox_core::layout::LibraryLocation;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

// The start of the warning for a file whose bytes were read but couldn't be used. A failed read
// logs a different text, so warnings() doesn't count it.
constexpr std::string_view kWarn =
    "WARN glimmerbox_desktop::settings: ignoring unreadable settings file: ";
// Lower case with hyphens is the form a save writes, whichever accepted form the file held before.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

LibraryLocation location_at(std::string root) {
  // The volume and folder are the same for every root, so two locations made here differ in their
  // root alone. The parse result is used unchecked because kId is a valid UUID.
  return LibraryLocation{std::move(root), *glimmerbox_core::parse_uuid(kId), "uuid:0123ABCD",
                         std::filesystem::path("family/photos")};
}

// Every field set, so that a change to one shows that the others passed through.
Settings full_settings() {
  Settings settings;
  settings.library = "/media/usb/family/photos";
  settings.location = location_at("/media/usb/family/photos");
  // EachChangeSetsItsFieldAndKeepsTheOthers sets both flags to the opposite values, so a change
  // that did nothing would show.
  settings.start_with_windows = false;
  settings.auto_update = true;
  settings.installing_update = InstallingUpdate{"0.1.1", "0.1.2", true};
  settings.last_update = LastUpdate{"0.1.0", "0.1.1", "2026-03-01T09:15:00Z"};
  return settings;
}

std::size_t warnings(const log::Capture& capture) {
  std::size_t count = 0;
  for (const auto& line : capture.lines()) {
    count += line.starts_with(kWarn) ? 1 : 0;
  }
  return count;
}

class SettingsFile : public ::testing::Test {
 protected:
  // Must stay declared before folder_ and file_: their initialisers use it, and members are
  // initialised in declaration order.
  TempDir dir_;
  // Not made: the first save makes it with its parents.
  std::filesystem::path folder_ = dir_ / "config" / "com.example.test";
  std::filesystem::path file_ = folder_ / "settings.json";
};

// A missing file counts as the defaults for a change too, so the save succeeds. Unset fields are
// written as null rather than left out, and no newline follows the closing brace.
TEST_F(SettingsFile, NoFileLoadsAsDefaultsAndTheFirstChangeWritesEveryKey) {
  EXPECT_EQ(load_settings(folder_), Settings{});
  ASSERT_TRUE(save_auto_update(folder_, false));
  EXPECT_EQ(read_file(file_),
            "{\n"
            "  \"library\": null,\n"
            "  \"location\": null,\n"
            "  \"start_with_windows\": null,\n"
            "  \"auto_update\": false,\n"
            "  \"installing_update\": null,\n"
            "  \"last_update\": null\n"
            "}");
  // The temporary name must not remain once a save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "settings.json.tmp"));
}

// Comparing the whole text fixes key order, indentation and key names, which a round trip alone
// would not: a key renamed in both reader and writer would still load.
TEST_F(SettingsFile, WritesEveryRecordWithItsKeysInOrderAndReadsItBack) {
  ASSERT_TRUE(save_settings(folder_, full_settings()));
  EXPECT_EQ(read_file(file_),
            "{\n"
            "  \"library\": \"/media/usb/family/photos\",\n"
            "  \"location\": {\n"
            "    \"root\": \"/media/usb/family/photos\",\n"
            "    \"library_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
            "    \"volume_id\": \"uuid:0123ABCD\",\n"
            "    \"folder\": \"family/photos\"\n"
            "  },\n"
            "  \"start_with_windows\": false,\n"
            "  \"auto_update\": true,\n"
            "  \"installing_update\": {\n"
            "    \"from\": \"0.1.1\",\n"
            "    \"to\": \"0.1.2\",\n"
            "    \"window_was_open\": true\n"
            "  },\n"
            "  \"last_update\": {\n"
            "    \"from\": \"0.1.0\",\n"
            "    \"to\": \"0.1.1\",\n"
            "    \"at\": \"2026-03-01T09:15:00Z\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_settings(folder_), full_settings());
}

// One unusable value discards the whole file, not just its own field: the damaged cases expect
// plain defaults and one warning. Unknown keys and surrounding white space are no damage.
TEST_F(SettingsFile, LoadsWhatItCanReadAndWarnsOnceForTheRestWithTheDefaults) {
  Settings only_auto_update;
  only_auto_update.auto_update = false;
  Settings braced_id;
  // The two empty members are the volume and the folder: a location may lack them, but not its
  // root or library_id.
  braced_id.location = LibraryLocation{"/m", *glimmerbox_core::parse_uuid(kId), {}, {}};
  struct Case {
    std::string_view name;
    std::string text;
    Settings expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"only auto_update", R"({"auto_update": false})", only_auto_update, false},
      {"white space around", " \n\t{\"auto_update\": false}\n ", only_auto_update, false},
      {"an extra key", R"({"auto_update": false, "newer": {"a": [1, 2]}})", only_auto_update,
       false},
      {"id braced in capitals",
       R"({"location": {"root": "/m", "library_id": "{67E55044-10B1-426F-9247-BB680E5FE0C8}"}})",
       braced_id, false},
      {"an id as 32 digits",
       R"({"location": {"root": "/m", "library_id": "67e5504410b1426f9247bb680e5fe0c8"}})",
       braced_id, false},
      {"a key given twice", R"({"auto_update": false, "auto_update": true})", {}, true},
      {"a location without library_id", R"({"location": {"root": "/m"}})", {}, true},
      {"a location without root",
       std::string(R"({"location": {"library_id": ")") + std::string(kId) + "\"}}",
       {},
       true},
      {"a library_id that isn't a UUID",
       R"({"location": {"root": "/m", "library_id": "67e55044"}})",
       {},
       true},
      {"a wrong type", R"({"auto_update": "no"})", {}, true},
      {"installing_update without window_was_open",
       R"({"installing_update": {"from": "0.1.1", "to": "0.1.2"}})",
       {},
       true},
      {"last_update without at", R"({"last_update": {"from": "0.1.1", "to": "0.1.2"}})", {}, true},
      {"text after the closing brace", R"({"auto_update": false} x)", {}, true},
      {"a second object", R"({"auto_update": false}{})", {}, true},
      {"not an object", R"("auto_update")", {}, true},
      {"empty", "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file_, c.text);
    // Made anew for each case, so the count covers this case's load only.
    const log::Capture capture;
    EXPECT_EQ(load_settings(folder_), c.expected);
    EXPECT_EQ(warnings(capture), c.warns ? 1u : 0u);
  }
}

// A change loads the record, sets its field and writes the whole record again, so only what the
// load understood survives.
TEST_F(SettingsFile, TheNextChangeDropsUnknownKeysAndReplacesADamagedFile) {
  // Both "newer" and the top-level "library_id" are unknown keys here; the id that counts is the
  // one inside "location".
  write_file(file_, R"({"auto_update": false, "newer": 1, "library_id": "x",
      "location": {"root": "/m", "library_id": "{67E55044-10B1-426F-9247-BB680E5FE0C8}"}})");
  ASSERT_TRUE(save_start_with_windows(folder_, true));
  EXPECT_EQ(read_file(file_).find("newer"), std::string::npos);
  // The id came in braces and capitals and goes out in the plain form of kId.
  EXPECT_NE(read_file(file_).find(fmt::format("\"library_id\": \"{}\"", kId)), std::string::npos);
  Settings expected;
  expected.location = LibraryLocation{"/m", *glimmerbox_core::parse_uuid(kId), {}, {}};
  expected.auto_update = false;
  expected.start_with_windows = true;
  EXPECT_EQ(load_settings(folder_), expected);

  // A repeated key makes the file unreadable even when both values agree. The change then starts
  // from the defaults, so auto_update ends unset rather than false.
  write_file(file_, R"({"auto_update": false, "auto_update": false})");
  ASSERT_TRUE(save_start_with_windows(folder_, false));
  expected = Settings{};
  expected.start_with_windows = false;
  EXPECT_EQ(load_settings(folder_), expected);
}

TEST_F(SettingsFile, ADamagedFileIsKeptBesideItBeforeAChangeReplacesIt) {
  std::filesystem::create_directories(folder_);
  std::vector<std::string> damaged;
  for (int n = 0; n < 5; ++n) {
    // The doubled braces are fmt's escapes for single ones. The outer object is never closed,
    // which makes the text damaged, and n makes each of the five texts different.
    damaged.push_back(fmt::format(R"({{"library": "/media/usb/photos", "auto_update": false,)"
                                  R"( "last_update": {{"from": "0.1.{}"}})",
                                  n));
    write_file(file_, damaged.back());
    const log::Capture capture;
    // The start-at-login step is the first change at start-up.
    ASSERT_TRUE(turn_on_start_with_windows(folder_));
    Settings expected;
    expected.start_with_windows = true;
    EXPECT_EQ(load_settings(folder_), expected);
    EXPECT_TRUE(capture.contains("kept the unreadable settings file before replacing it path=" +
                                 folder_.string() + "/settings.json.damaged-"))
        << n;
  }
  // The newest three, each with the bytes it had, none overwritten by a later one.
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("settings.json.damaged-")) {
      kept.push_back(read_file(entry.path()));
    }
  }
  // Directory order is unspecified. The texts differ only in the digit taken from n, so sorting
  // puts them in the order they were written.
  std::ranges::sort(kept);
  // Five copies were made, for n from 0 to 4, and the two oldest are gone.
  EXPECT_EQ(kept, (std::vector<std::string>{damaged[2], damaged[3], damaged[4]}));
}

TEST_F(SettingsFile, AByteOrderMarkIsReadAsIfItWerentThere) {
  // The first three bytes are the UTF-8 byte order mark. The brace after \xBF isn't a hex digit,
  // so it ends the escape.
  write_file(file_, "\xEF\xBB\xBF{\"auto_update\": false, \"library\": \"/media/usb/photos\"}");
  const log::Capture capture;
  Settings expected;
  expected.auto_update = false;
  expected.library = "/media/usb/photos";
  EXPECT_EQ(load_settings(folder_), expected);
  EXPECT_EQ(warnings(capture), 0u);
  // A change has to accept the mark as well: if it took the file for damaged, library and
  // auto_update would be lost here.
  ASSERT_TRUE(save_start_with_windows(folder_, false));
  expected.start_with_windows = false;
  EXPECT_EQ(load_settings(folder_), expected);
}

// Too large counts as a failed read, not as damage: a change must fail instead of starting from
// the defaults and replacing the file.
TEST_F(SettingsFile, AFileTooLargeIsNeitherUsedNorOverwritten) {
  std::filesystem::create_directories(folder_);
  // Valid JSON padded with spaces, which a smaller file may end with, so its size is the only
  // reason to refuse it. The padding alone fills the limit and the object takes it over.
  const std::string large =
      "{\"library\": \"/media/usb/photos\"}" + std::string(kMaxSettingsBytes, ' ');
  write_file(file_, large);
  const log::Capture capture;
  EXPECT_EQ(load_settings(folder_), Settings{});
  EXPECT_TRUE(capture.contains("couldn't read the settings file, so no library is served: "));
  EXPECT_FALSE(turn_on_start_with_windows(folder_));
  EXPECT_EQ(read_file(file_), large);
}

TEST_F(SettingsFile, EachChangeSetsItsFieldAndKeepsTheOthers) {
  struct Case {
    std::string_view name;
    std::function<SettingsResult<void>(const std::filesystem::path&)> change;
    // Makes the same change by hand on a copy of full_settings, so any other field that moved
    // makes the comparison fail.
    std::function<void(Settings&)> expected;
  };
  const LibraryLocation moved = location_at("/media/other/photos");
  const std::vector<Case> cases = {
      {"turn_on_start_with_windows", turn_on_start_with_windows,
       [](Settings& s) { s.start_with_windows = true; }},
      {"save_start_with_windows", [](const auto& f) { return save_start_with_windows(f, true); },
       [](Settings& s) { s.start_with_windows = true; }},
      {"save_library_location", [&](const auto& f) { return save_library_location(f, moved); },
       [&](Settings& s) {
         // One call sets two fields: library takes the root of the new location.
         s.library = "/media/other/photos";
         s.location = moved;
       }},
      {"save_auto_update", [](const auto& f) { return save_auto_update(f, false); },
       [](Settings& s) { s.auto_update = false; }},
      {"save_installing_update",
       [](const auto& f) { return save_installing_update(f, "0.1.2", "0.1.3", false); },
       [](Settings& s) {
         s.installing_update = InstallingUpdate{"0.1.2", "0.1.3", false};
       }},
      {"clear_installing_update", clear_installing_update,
       [](Settings& s) { s.installing_update.reset(); }},
      {"record_update_outcome, not taken",
       [](const auto& f) { return record_update_outcome(f, false, "0.1.1", "0.1.2"); },
       [](Settings& s) { s.installing_update.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved again for each case, so that no case sees the change of the one before.
    ASSERT_TRUE(save_settings(folder_, full_settings()));
    ASSERT_TRUE(c.change(folder_));
    Settings expected = full_settings();
    c.expected(expected);
    EXPECT_EQ(load_settings(folder_), expected);
  }
}

// The outcome replaces the earlier last_update, which went from 0.1.0 to 0.1.1, and clears the
// pending installing_update in the same change.
TEST_F(SettingsFile, AnUpdateThatTookIsRecordedWithTheTimeItWasFound) {
  ASSERT_TRUE(save_settings(folder_, full_settings()));
  // Passed through RFC 3339 text because the stored time is text too; both sides of the later
  // comparison are parsed values.
  const auto before = glimmerbox_core::parse_rfc3339(glimmerbox_core::now_rfc3339());
  ASSERT_TRUE(record_update_outcome(folder_, true, "0.1.1", "0.1.2"));
  const Settings loaded = load_settings(folder_);
  EXPECT_FALSE(loaded.installing_update);
  ASSERT_TRUE(loaded.last_update);
  EXPECT_EQ(loaded.last_update->from, "0.1.1");
  EXPECT_EQ(loaded.last_update->to, "0.1.2");
  const auto at = glimmerbox_core::parse_rfc3339(loaded.last_update->at);
  ASSERT_TRUE(at);
  EXPECT_GE(*at, *before);
  EXPECT_TRUE(loaded.last_update->at.ends_with("Z"));
}

TEST_F(SettingsFile, AFileThatCantBeReadIsNeitherUsedNorOverwritten) {
  // A folder in the file's place: reading fails with an error other than "no such file".
  std::filesystem::create_directories(file_);
  const log::Capture capture;
  EXPECT_EQ(load_settings(folder_), Settings{});
  EXPECT_EQ(load_settings(folder_), Settings{});
  // Why no library is served, in one line however often the file is read.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{fmt::format(
                "WARN glimmerbox_desktop::settings: couldn't read the settings file, so no "
                "library is served: I/O error at {}: Is a directory",
                file_.string())});

  // The change must return the read's own error. Falling back on the defaults here would replace
  // settings that merely couldn't be read.
  const auto saved = save_auto_update(folder_, false);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<glimmerbox_core::CoreError::Io>());
  EXPECT_EQ(saved.error().as<glimmerbox_core::CoreError::Io>().error, std::errc::is_a_directory);
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  // Still an empty folder: the failed change neither replaced it nor put anything inside.
  EXPECT_TRUE(std::filesystem::is_empty(file_));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "settings.json.tmp"));
}

TEST_F(SettingsFile, APathThatIsntUtf8FailsTheSaveAndLeavesTheFile) {
  ASSERT_TRUE(save_settings(folder_, full_settings()));
  const std::string before = read_file(file_);
  // The bytes FF and FE never occur in valid UTF-8.
  const std::string bad = "/media/usb/\xff\xfe photos";

  const auto location = save_library_location(folder_, location_at(bad));
  ASSERT_FALSE(location);
  EXPECT_EQ(location.error().display(), kInvalidUtf8Text);

  // This time the location is valid and only library is bad, so the check has to cover each path
  // field by itself.
  Settings settings = full_settings();
  settings.library = bad;
  const auto library = save_settings(folder_, settings);
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().display(), kInvalidUtf8Text);

  settings = full_settings();
  // C3 starts a two-byte character whose second byte is missing.
  settings.location->folder = std::filesystem::path("\xc3");
  EXPECT_FALSE(save_settings(folder_, settings));

  // All three saves fail before the file is touched, and no temporary file stays behind.
  EXPECT_EQ(read_file(file_), before);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "settings.json.tmp"));
}

TEST_F(SettingsFile, ChangesFromManyThreadsAtOnceAreNeverLost) {
  // Each thread changes its own field over and over, ending on a value of its own: a change
  // that loaded before another's save and saved after it would put the other's field back.
  constexpr int kRounds = 40;
  const LibraryLocation last = location_at("/media/last");
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // With 40 rounds, i = 38 writes true and the last, i = 39, writes false, so a stale value
      // put back by another thread would show at the end.
      EXPECT_TRUE(save_auto_update(folder_, i + 1 == kRounds ? false : i % 2 == 0));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(save_start_with_windows(folder_, i + 1 == kRounds ? true : i % 2 == 0));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(save_library_location(
          folder_, i + 1 == kRounds ? last : location_at("/media/" + std::to_string(i))));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(save_installing_update(folder_, "0.1.1", std::to_string(i), true));
    }
  });
  // Made before the reading thread starts, so a half-written file met by any of its loads would be
  // counted below.
  const log::Capture capture;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)load_settings(folder_);
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  const Settings loaded = load_settings(folder_);
  EXPECT_EQ(loaded.auto_update, false);
  EXPECT_EQ(loaded.start_with_windows, true);
  EXPECT_EQ(loaded.location, last);
  EXPECT_EQ(loaded.library, last.root);
  // The last round's i is kRounds - 1, so "to" ends as "39".
  EXPECT_EQ(loaded.installing_update,
            (InstallingUpdate{"0.1.1", std::to_string(kRounds - 1), true}));
  EXPECT_EQ(warnings(capture), 0u);
}

TEST_F(SettingsFile, AProcessKilledWhileSavingLeavesOneOfTheTwoFiles) {
  // The child saves two records in turn and reports each save through a pipe; it is killed
  // after a different number of saves each round, so the kill lands at varied points of a save.
  Settings first = full_settings();
  // Differs from first in library and auto_update and leaves the other fields unset, so a mixture
  // of the two records equals neither.
  Settings second;
  second.library = "/media/second";
  second.auto_update = false;
  constexpr int kKills = 24;
  ASSERT_TRUE(save_settings(folder_, first));
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(round);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      // The child never returns to the test framework: it loops until killed or leaves through
      // _exit, which skips the parent's destructors and exit handlers in this copy of the process.
      for (int i = 0;; ++i) {
        if (!save_settings(folder_, i % 2 == 0 ? first : second)) {
          ::_exit(2);
        }
        const char done = 'x';
        if (::write(pipe_ends[1], &done, 1) != 1) {
          ::_exit(3);
        }
      }
    }
    ::close(pipe_ends[1]);
    // Round r waits for r % 6 + 1 saves, then kills the child in the middle of the next ones.
    const int saves = round % 6 + 1;
    // Each read blocks until the child reports a finished save; a result of 0 would mean the child
    // had ended. Round 7, for example, waits for 7 % 6 + 1 = 2 saves and then yields 7 * 37 % 200
    // = 59 times.
    for (int got = 0; got < saves;) {
      char done = 0;
      ASSERT_EQ(::read(pipe_ends[0], &done, 1), 1);
      ++got;
    }
    // And lets it run on for a varying while: each yield gives the child some of its save.
    for (int i = 0; i < (round * 37) % 200; ++i) {
      ::sched_yield();
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting reaps the child, so it can no longer be writing when the file is loaded below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_ends[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    // The folder is kept between rounds, so later saves must also succeed over whatever a killed
    // save left there.
    const log::Capture capture;
    const Settings loaded = load_settings(folder_);
    EXPECT_EQ(warnings(capture), 0u);
    EXPECT_TRUE(loaded == first || loaded == second);
  }
}

}  // namespace
}  // namespace glimmerbox_desktop::settings
