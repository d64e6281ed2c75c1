// One item's whole life, stopped at every changing file call in turn: by the process dying there
// (as a power cut or kill -9 leaves the disk) and by the call failing with an I/O error. After
// each, the library is opened as at the next start, the phone carries on as a phone does, and
// the library must hold every file the phone sent exactly once, with an index that agrees.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/layout.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/files_fixture.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/removal.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;
using platform::FileCall;

// ---- The hook: counts the calls and stops or fails the chosen one ----
// The scenario runs on the test's thread alone, so the hook's state needs no lock.

struct Stop {
  std::size_t at = 0;        // 1-based; 0: never
  std::optional<int> error;  // none: the process ends there
};
std::size_t g_calls = 0;
Stop g_stop;
// A file system that can't rename without replacing (older FUSE ones): every rename is refused
// with EINVAL, so that never-replacing moves link the file under its new name and unlink the old.
bool g_moves_by_link = false;
std::map<FileCall, std::size_t> g_kinds;
std::vector<std::pair<FileCall, fs::path>> g_seen;

std::optional<int> on_call(FileCall call, const fs::path& path) {
  ++g_calls;
  ++g_kinds[call];
  g_seen.emplace_back(call, path);
  if (g_calls == g_stop.at) {
    if (!g_stop.error) {
      _exit(0);
    }
    return g_stop.error;
  }
  if (g_moves_by_link && call == FileCall::Rename) {
    return EINVAL;
  }
  return std::nullopt;
}

void hook(Stop stop) {
  g_calls = 0;
  g_kinds.clear();
  g_seen.clear();
  g_stop = stop;
  platform::set_file_call_hook(on_call);
}
void unhook() {
  platform::set_file_call_hook(nullptr);
}

// ---- The phone's files ----

struct SentFile {
  std::uint8_t upload;  // the upload id's number
  std::string content;
  std::string filename;
  ResourceRole role;
};
// An original of three 4-byte chunks, an edited version and a sidecar.
const std::array<SentFile, 3> kFiles{{
    {21, "orig-nal-pix", "IMG_1.JPG", ResourceRole::Original},
    {22, "edited!", "IMG_1E.JPG", ResourceRole::Edited},
    {23, "side", "IMG_1.AAE", ResourceRole::AdjustmentData},
}};
constexpr std::uint64_t kChunk = 4;
const Uuid kPhone = id(1);
const std::string kThumb = "\xff\xd8\xff\xe0 thumb";
const std::string kPreview = "\xff\xd8\xff\xe0 preview";

Seal seal_of(const SentFile& file) {
  return Seal{file.content.size(), kChunk, (file.content.size() + kChunk - 1) / kChunk,
              hash::sha256_hex(file.content)};
}

std::vector<std::uint8_t> pack_of(std::string_view jpeg) {
  const std::string header = fmt::format(R"({{"source_sha256": "{}", "width": 32, "height": 24}})",
                                         hash::sha256_hex(kFiles[0].content));
  std::vector<std::uint8_t> bytes;
  const auto n = static_cast<std::uint32_t>(header.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
  return bytes;
}

Manifest the_manifest() {
  std::vector<ManifestResource> resources;
  for (const SentFile& file : kFiles) {
    resources.push_back(FilesTest::resource(file.content, file.filename, file.role));
  }
  return FilesTest::manifest(kPhone, "L1", std::move(resources));
}

// Each step of the scenario with whether it answered success, and how many calls had been
// made when it returned.
struct StepSeen {
  std::string name;
  bool ok;
  std::size_t calls_after;
};

class Scenario {
 public:
  explicit Scenario(Store& store) : store_(store) {}

  void run_check(const UploadCheck& check, std::string_view name) {
    const StagingHash result = hash_staging_file(check, nullptr);
    step(std::string(name), verify_upload(store_, check, result).has_value());
  }
  void send_chunk(const SentFile& file, const Uuid& upload_id, std::uint64_t index) {
    const auto piece = std::string_view(file.content).substr(index * kChunk, kChunk);
    auto answer = receive_chunk(store_, kPhone, upload_id, index, kChunk, hash::sha256_hex(piece),
                                bytes_of(piece));
    step(fmt::format("chunk {} of {}", index, file.upload), answer.has_value());
    if (answer && answer->check) {
      run_check(*answer->check, "check after chunk");
    }
  }
  void send_seal(const SentFile& file, const Uuid& upload_id) {
    auto answer = seal_upload(store_, kPhone, upload_id, seal_of(file));
    step(fmt::format("seal of {}", file.upload), answer.has_value());
    if (answer && answer->check) {
      run_check(*answer->check, "check after seal");
    }
  }
  void send_manifest() {
    const Manifest m = the_manifest();
    step("manifest", ingest_manifest(store_, kPhone, asset_key(kPhone, m.local_id), m).has_value());
  }
  void send_packs() {
    const std::string key = asset_key(kPhone, "L1");
    step("thumb",
         store_phone_derived(store_, kPhone, key, DerivedKind::Thumb, pack_of(kThumb)).has_value());
    step("preview",
         store_phone_derived(store_, kPhone, key, DerivedKind::Preview, pack_of(kPreview))
             .has_value());
  }

  // The whole life from the start.
  void first_time() {
    // The original out of order, sealed before its last chunk.
    send_chunk(kFiles[0], id(kFiles[0].upload), 2);
    send_chunk(kFiles[0], id(kFiles[0].upload), 0);
    send_seal(kFiles[0], id(kFiles[0].upload));
    send_chunk(kFiles[0], id(kFiles[0].upload), 1);
    for (const SentFile& file : std::span(kFiles).subspan(1)) {
      send_seal(file, id(file.upload));
      for (std::uint64_t i = 0; i < seal_of(file).chunk_count; ++i) {
        send_chunk(file, id(file.upload), i);
      }
    }
    send_manifest();
    send_packs();
    step("backup", back_up_index_now(store_).has_value());
  }

  // What a phone does after the desktop came back: ask each upload's status, send what is
  // missing (a failed upload again under a new id), seal again, then the manifest and packs.
  void carry_on() {
    for (const SentFile& file : kFiles) {
      Uuid upload_id = id(file.upload);
      auto status = upload_status(store_, kPhone, upload_id);
      if (status && status->state == UploadState::Verified) {
        continue;
      }
      std::set<std::uint64_t> have;
      if (status && status->state == UploadState::Failed) {
        upload_id = id(static_cast<std::uint8_t>(file.upload + 100));
      } else if (status) {
        for (const auto& [first, last] : status->received) {
          for (auto i = first; i <= last; ++i) {
            have.insert(i);
          }
        }
      }
      for (std::uint64_t i = 0; i < seal_of(file).chunk_count; ++i) {
        if (!have.contains(i)) {
          send_chunk(file, upload_id, i);
        }
      }
      send_seal(file, upload_id);
    }
    send_manifest();
    send_packs();
  }

  void step(std::string name, bool ok) { steps_.push_back({std::move(name), ok, g_calls}); }
  [[nodiscard]] const std::vector<StepSeen>& steps() const { return steps_; }

 private:
  Store& store_;
  std::vector<StepSeen> steps_;
};

// ---- One fresh library per run ----

struct Library {
  glimmerbox_test::TestLibrary library;
  glimmerbox_test::TempDir pc;

  [[nodiscard]] ServerConfig config() const {
    ServerConfig config;
    config.index_backups_dir = pc.path() / "index-backups";
    return small_limits(config);
  }
  [[nodiscard]] ApiResult<Store> open() const {
    return Store::open(library.layout(), config(), glimmerbox_test::TestLibrary::mac_key(1));
  }
};

// Runs the checks that maintenance hands out, as the server does.
void run_checks(Store& store, const std::vector<UploadCheck>& checks) {
  for (const UploadCheck& check : checks) {
    (void)verify_upload(store, check, hash_staging_file(check, nullptr));
  }
}

std::string quick_check(const fs::path& path) {
  auto conn = sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
  if (!conn) {
    return "doesn't open: " + conn.error().message;
  }
  auto answer = conn->query_text("PRAGMA quick_check");
  return answer ? *answer : answer.error().message;
}

std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) {
      files.push_back(it->path());
    }
  }
  return files;
}

// Where each sent file lies (relative to the root) in a run that nothing stopped.
using Places = std::map<std::string, std::string>;

// The library after recovery and the phone's carrying on; `where` names the run in messages.
void check_library(Store& store, const Library& lib, const Places& places,
                   const std::string& where) {
  SCOPED_TRACE(where);
  auto& conn = store.conn();
  EXPECT_EQ(conn.query_text("PRAGMA quick_check").value_or("?"), "ok");
  const fs::path root = lib.library.root();

  std::set<fs::path> known;
  for (const SentFile& file : kFiles) {
    const std::string sha = hash::sha256_hex(file.content);
    EXPECT_EQ(conn.query_int64(fmt::format("SELECT count(*) FROM blobs WHERE sha256 = '{}' AND "
                                           "state = 'stored'",
                                           sha))
                  .value_or(-1),
              1)
        << file.filename;
    EXPECT_EQ(
        conn.query_int64(fmt::format("SELECT count(*) FROM resources WHERE sha256 = '{}'", sha))
            .value_or(-1),
        1)
        << file.filename;
    const std::string path =
        conn.query_text(fmt::format("SELECT path FROM blobs WHERE sha256 = '{}'", sha))
            .value_or("");
    EXPECT_EQ(path, places.at(sha)) << file.filename;
    known.insert(root / path);
  }
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM assets WHERE state = 'stored'").value_or(-1), 1);
  EXPECT_EQ(conn.query_int64("SELECT count(*) FROM derived").value_or(-1), 2);
  auto derived = conn.prepare("SELECT path FROM derived");
  ASSERT_TRUE(derived);
  while (derived->step().value_or(false)) {
    known.insert(root / derived->column_text(0).value_or(""));
  }
  for (const fs::path& path : known) {
    EXPECT_TRUE(fs::is_regular_file(path)) << "a row names a missing file: " << path;
  }

  // Every photo file, sidecar and derived image is one the index knows, and each sent file lies
  // there once with its bytes.
  const fs::path metadata = root / layout::kMetadataFolder;
  std::map<std::string, int> copies;
  for (const fs::path& path : files_under(root)) {
    const bool in_metadata = platform::path_below(path, metadata).has_value();
    const bool in_thumbs = platform::path_below(path, metadata / kThumbsFolder).has_value();
    const bool in_sidecars = platform::path_below(path, metadata / "sidecars").has_value();
    if (in_metadata && !in_thumbs && !in_sidecars) {
      continue;
    }
    EXPECT_TRUE(known.contains(path)) << "a file the index doesn't know: " << path;
    auto bytes = platform::read_file(path, 1 << 20);
    if (bytes && !in_thumbs) {
      ++copies[hash::sha256_hex(*bytes)];
    }
  }
  for (const SentFile& file : kFiles) {
    EXPECT_EQ(copies[hash::sha256_hex(file.content)], 1) << file.filename;
  }
  // Once every upload is verified and placed, nothing waits or is staged any more.
  for (const fs::path& path : files_under(metadata / "incoming")) {
    ADD_FAILURE() << "left in incoming: " << path;
  }

  // Each backup that is there is whole.
  for (const fs::path& folder :
       {index_backup::backups_dir(metadata), lib.pc.path() / "index-backups"}) {
    for (const fs::path& path : files_under(folder)) {
      if (path.extension() == ".db") {
        EXPECT_EQ(quick_check(path), "ok") << path;
      }
    }
  }
}

// The next start after a stop, and the phone carrying on; then the checks.
void restart_and_check(const Library& lib, const Places& places, const std::string& where) {
  // The same file system as before the stop; nothing is stopped now.
  hook({});
  auto opened = lib.open();
  ASSERT_TRUE(opened) << where << ": " << opened.error().message();
  Store store = *std::move(opened);
  run_checks(store, run_maintenance(store, true));
  run_checks(store, run_maintenance(store, false));
  Scenario phone(store);
  phone.carry_on();
  run_checks(store, run_maintenance(store, false));
  unhook();
  check_library(store, lib, places, where);
}

struct Reference {
  std::size_t calls = 0;
  std::map<FileCall, std::size_t> kinds;
  Places places;
};

// The scenario with nothing stopped: every step succeeds; its calls counted.
Reference reference_run() {
  Reference ref;
  Library lib;
  auto opened = lib.open();
  EXPECT_TRUE(opened);
  if (!opened) {
    return ref;
  }
  Store store = *std::move(opened);
  hook({});
  Scenario scenario(store);
  scenario.first_time();
  unhook();
  for (const StepSeen& step : scenario.steps()) {
    EXPECT_TRUE(step.ok) << step.name;
  }
  ref.calls = g_calls;
  ref.kinds = g_kinds;
  for (const SentFile& file : kFiles) {
    const std::string sha = hash::sha256_hex(file.content);
    ref.places[sha] =
        store.conn()
            .query_text(fmt::format("SELECT path FROM blobs WHERE sha256 = '{}'", sha))
            .value_or("");
  }
  check_library(store, lib, ref.places, "no stop");
  return ref;
}

std::string_view kind_word(FileCall call) {
  switch (call) {
    case FileCall::CreateFile:
      return "create";
    case FileCall::Write:
      return "write";
    case FileCall::FlushFile:
      return "flush file";
    case FileCall::FlushFolder:
      return "flush folder";
    case FileCall::MakeFolder:
      return "make folder";
    case FileCall::Rename:
      return "rename";
    case FileCall::Replace:
      return "replace";
    case FileCall::Link:
      return "link";
    case FileCall::Unlink:
      return "unlink";
    case FileCall::DropCache:
      return "drop cache";
  }
  return "?";
}

// Failures that are answered with success on purpose, the disk holding what the step promised:
// the unlink of the old name and a folder flush after a never-replacing move placed the file
// (it lies at its target; the move counts as made, with a warning), and the off-drive copy of an
// index backup (the backup on the library drive is made; the copy only logs its failure). `seen` is
// the reference run's calls; `n` is 1-based.
bool succeeds_by_design(const std::vector<std::pair<FileCall, fs::path>>& seen, std::size_t n,
                        const fs::path& off_drive) {
  const auto kind = [&](std::size_t i) { return i >= 1 ? seen[i - 1].first : FileCall::Write; };
  // Where a move put the file at its target: its rename, or the link that stands in for one.
  const auto placed_at = [&](std::size_t i) {
    return kind(i) == FileCall::Rename ||
           (kind(i) == FileCall::Unlink && kind(i - 1) == FileCall::Link);
  };
  if (kind(n) == FileCall::Unlink && kind(n - 1) == FileCall::Link) {
    return true;
  }
  if (kind(n) == FileCall::FlushFolder &&
      (placed_at(n - 1) || (kind(n - 1) == FileCall::FlushFolder && placed_at(n - 2)))) {
    return true;
  }
  return platform::path_below(seen[n - 1].second, off_drive).has_value();
}

// The same life on a file system that renames without replacing, and on one that can't.
class Crash : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_moves_by_link = GetParam(); }
  void TearDown() override {
    unhook();
    g_moves_by_link = false;
  }
};

TEST_P(Crash, DyingAtAnyFileCallLosesNothing) {
  const Reference ref = reference_run();
  ASSERT_GT(ref.calls, 20u);
  for (const auto& [kind, n] : ref.kinds) {
    std::printf("%s: %zu\n", std::string(kind_word(kind)).c_str(), n);
  }
  std::printf("calls: %zu\n", ref.calls);
  for (std::size_t n = 1; n <= ref.calls; ++n) {
    Library lib;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto opened = lib.open();
      if (!opened) {
        _exit(2);
      }
      Store store = *std::move(opened);
      hook({n, std::nullopt});
      Scenario(store).first_time();
      _exit(3);  // the scenario made fewer calls than counted
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "call " << n << ": " << status;
    restart_and_check(lib, ref.places, fmt::format("died at call {}", n));
  }
}

TEST_P(Crash, FailingAnyFileCallIsAnsweredAndLosesNothing) {
  const Reference ref = reference_run();
  ASSERT_GT(ref.calls, 20u);
  for (std::size_t n = 1; n <= ref.calls; ++n) {
    Library lib;
    {
      auto opened = lib.open();
      ASSERT_TRUE(opened);
      Store store = *std::move(opened);
      hook({n, EIO});
      Scenario scenario(store);
      scenario.first_time();
      unhook();
      // The step during which the call failed answered an error.
      const auto failed_in = std::ranges::find_if(
          scenario.steps(), [&](const StepSeen& s) { return s.calls_after >= n; });
      ASSERT_NE(failed_in, scenario.steps().end()) << "call " << n;
      if (!succeeds_by_design(g_seen, n, lib.pc.path() / "index-backups")) {
        EXPECT_FALSE(failed_in->ok) << "call " << n << " (" << kind_word(g_seen[n - 1].first) << " "
                                    << g_seen[n - 1].second.lexically_relative(lib.library.root())
                                    << ") failed, yet " << failed_in->name << " succeeded";
      }
    }
    restart_and_check(lib, ref.places, fmt::format("failed call {}", n));
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, Crash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByLink" : "ByRename";
                         });

// ---- Removals: the list of removed items and the index, stopped at every file call ----

enum class Change { Remove, Restore, DeleteNow };

std::string removal_name(Change change) {
  switch (change) {
    case Change::Remove:
      return "remove";
    case Change::Restore:
      return "restore";
    case Change::DeleteNow:
      return "delete now";
  }
  return "?";
}

const std::string kItem = std::string(64, 'a');

UtcTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// "stored", "removed" or "purged"; "none" without a row.
std::string item_state(sqlite::Connection& conn) {
  return conn
      .query_text(fmt::format("SELECT CASE WHEN purged_at IS NOT NULL THEN 'purged' ELSE state "
                              "END FROM assets WHERE asset_key = '{}'",
                              kItem))
      .value_or("none");
}

// The item as each change finds it: stored before a removal, waiting in recently removed before
// a restore or a delete now.
void prepare(Store& store, Change change) {
  ASSERT_TRUE(store.conn().execute(fmt::format(
      "INSERT INTO assets (asset_key, device_id, local_id, media_type, state, created_at, "
      "updated_at, stored_at, seq) VALUES ('{}', 'phone-1', 'local-a', 'photo', 'stored', "
      "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', 1)",
      kItem)));
  if (change != Change::Remove) {
    const std::vector<std::string> keys{kItem};
    ASSERT_TRUE(removal::remove_items(store, keys, now_utc()));
  }
}

std::string intended_state(Change change) {
  switch (change) {
    case Change::Remove:
      return "removed";
    case Change::Restore:
      return "stored";
    case Change::DeleteNow:
      return "purged";
  }
  return "?";
}

bool make_change(Store& store, Change change) {
  const std::vector<std::string> keys{kItem};
  switch (change) {
    case Change::Remove:
      return removal::remove_items(store, keys, now_utc()).has_value();
    case Change::Restore:
      return removal::restore_items(store, keys).has_value();
    case Change::DeleteNow:
      return removal::delete_removed_now(store, keys, now_utc()).has_value();
  }
  return false;
}

// The index as the stop left it, read without opening the store (which reconciles).
std::string committed_state(const Library& lib) {
  auto conn =
      sqlite::Connection::open(layout::index_path(lib.library.layout()), SQLITE_OPEN_READWRITE);
  return conn ? item_state(*conn) : "doesn't open: " + conn.error().message;
}

// Opens the library as the next start does: the list and the index agree, a committed change
// stands, and the item is as it was before the change or as the change made it.
void reopen_and_check_removal(const Library& lib, Change change, const std::string& before,
                              const std::string& where,
                              const std::optional<std::string>& expected = std::nullopt) {
  SCOPED_TRACE(where);
  const std::string committed = committed_state(lib);
  hook({});
  auto opened = lib.open();
  unhook();
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string now = item_state(opened->conn());
  if (expected) {
    EXPECT_EQ(now, *expected);
  } else if (committed == intended_state(change)) {
    EXPECT_EQ(now, committed) << "the opening undid a committed " << removal_name(change);
  } else {
    EXPECT_TRUE(now == before || now == intended_state(change)) << now;
  }
  auto in_index = removal::gather_removed_list(opened->conn());
  ASSERT_TRUE(in_index);
  std::vector<removal::ListedRemoval> listed;
  if (auto bytes = platform::read_file(layout::removed_items_path(lib.library.layout()), 1 << 20)) {
    auto file = json::parse_as<removal::RemovedItemsFile>(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    ASSERT_TRUE(file);
    listed = file->items;
  }
  EXPECT_EQ(listed, *in_index) << "the list and the index disagree";
}

class RemovalCrash : public ::testing::TestWithParam<Change> {
 protected:
  void TearDown() override { unhook(); }
};

TEST_P(RemovalCrash, AStopAtAnyFileCallLeavesTheListAndTheIndexAgreeing) {
  const Change change = GetParam();
  std::size_t calls = 0;
  std::string before;
  {
    Library lib;
    auto opened = lib.open();
    ASSERT_TRUE(opened);
    prepare(*opened, change);
    before = item_state(opened->conn());
    hook({});
    ASSERT_TRUE(make_change(*opened, change));
    unhook();
    calls = g_calls;
  }
  ASSERT_GE(calls, 3u);
  for (std::size_t n = 1; n <= calls; ++n) {
    {
      Library lib;
      {
        auto opened = lib.open();
        ASSERT_TRUE(opened);
        prepare(*opened, change);
      }
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto opened = lib.open();
        if (!opened) {
          _exit(2);
        }
        hook({n, std::nullopt});
        (void)make_change(*opened, change);
        _exit(3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "call " << n << ": " << status;
      reopen_and_check_removal(lib, change, before, fmt::format("died at call {}", n));
    }
    {
      Library lib;
      auto opened = lib.open();
      ASSERT_TRUE(opened);
      prepare(*opened, change);
      hook({n, EIO});
      const bool ok = make_change(*opened, change);
      unhook();
      // An answered failure changed nothing, and the next opening doesn't make the change
      // either; an answered success stands.
      const std::string answered = ok ? intended_state(change) : before;
      EXPECT_EQ(item_state(opened->conn()), answered) << "failed call " << n;
      opened = std::unexpected(ApiError::internal("closed"));
      reopen_and_check_removal(lib, change, answered, fmt::format("failed call {}", n), answered);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, RemovalCrash,
                         ::testing::Values(Change::Remove, Change::Restore, Change::DeleteNow),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           switch (info.param) {
                             case Change::Remove:
                               return "Remove";
                             case Change::Restore:
                               return "Restore";
                             case Change::DeleteNow:
                               return "DeleteNow";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace glimmerbox_core::server::store
