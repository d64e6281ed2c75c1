// An index restored from a backup on a library that phones filled over real HTTP: what was stored
// after the backup comes back as items of the placeholder phone, and a phone that sends one of
// those photos again takes it back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/src/hash.h"
#include "core/src/index.h"
#include "core/src/index_restore.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/server/phone_api/upload_checks.h"
#include "core/src/server/store/assets.h"
#include "core/src/server/store/restore.h"
#include "core/src/server/store/store.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::PhoneAnswer;
using glimmerbox_test::SimulatedPhone;

// Runs one backup, loss and restore cycle twice, on a fresh library each time. upload puts bytes
// on the server and waits until they are verified; record then ties verified files to an item, so
// it must come after the uploads it names. The backup is taken between the first item and the
// later ones, which makes the later files unknown to the restored index. Results are read straight
// from the index through texts and its wrappers, and the damage and restore happen inside the
// callback given to reopen.
constexpr std::uint64_t kChunk = 64 * 1024;
// How long an upload's check may take here: far more than it needs.
constexpr auto kCheckDeadline = std::chrono::seconds(20);

// A request that gets no answer, or a body that isn't JSON, gives a default Json rather than
// stopping the test: the failure is recorded and the caller's own expectations run on. Only chunk
// uploads pass chunk_size.
json::Json send(SimulatedPhone& phone, std::string_view method, std::string_view path,
                std::string_view body = {}, std::optional<std::uint64_t> chunk_size = {}) {
  glimmerbox_test::RequestOptions options;
  options.chunk_size = chunk_size;
  auto answer = phone.request(method, path, body, options);
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) {
    return {};
  }
  EXPECT_EQ(answer->status(), 200) << method << " " << path << ": " << answer->body;
  return json::parse(answer->body).value_or(json::Json());
}

// Each upload gets its own id, so sending the same photo a second time is a new upload, not more
// chunks of the first.
std::string fresh_id() {
  return uuid_text(new_uuid().value_or(Uuid{}));
}

// One file sent whole, in chunks, then sealed; waits for its check to end verified.
void upload(SimulatedPhone& phone, const std::string& data) {
  const std::string id = fresh_id();
  // Rounds up: 65546 bytes give (65546 + 65535) / 65536 = 2 chunks, and exactly 196608 bytes give
  // 3, with no empty chunk at the end.
  const std::uint64_t count = (data.size() + kChunk - 1) / kChunk;
  for (std::uint64_t i = 0; i < count; ++i) {
    // substr stops at the end of the data, so the last chunk may be short: for 65546 bytes, chunk
    // 1 carries 10. The chunk size sent along stays kChunk even then.
    send(phone, "PUT", fmt::format("/v2/uploads/{}/chunks/{}", id, i),
         data.substr(i * kChunk, kChunk), kChunk);
  }
  // The seal states the size, chunk count and hash of the whole file, not of its last chunk.
  // Doubled braces are how fmt writes literal ones.
  send(phone, "PUT", fmt::format("/v2/uploads/{}/seal", id),
       fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":{},"sha256":"{}"}})", data.size(),
                   kChunk, count, hash::sha256_hex(data)));
  const auto deadline = std::chrono::steady_clock::now() + kCheckDeadline;
  json::Json status = send(phone, "GET", "/v2/uploads/" + id);
  // A failed check ends the wait at once; only one that reaches neither end state runs to the
  // deadline. Either way the expectation below fails and shows the last status.
  while (status["state"] != "verified" && status["state"] != "failed" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = send(phone, "GET", "/v2/uploads/" + id);
  }
  EXPECT_EQ(status["state"], "verified") << status;
}

// Points at the bytes without owning them, so the string must outlive the call to record.
struct File {
  std::string role;
  const std::string* data;
  std::string filename;
};

// Depends only on the phone and its local id, so recording IMG-2 again after the restore addresses
// the same key as before.
std::string key_of(const SimulatedPhone& phone, std::string_view local_id) {
  return hash::sha256_hex(fmt::format("{}:{}", phone.device_id(), local_id));
}

// Records the phone's item; every file has arrived, so it is stored at once.
void record(SimulatedPhone& phone, std::string_view local_id, std::string_view media,
            const std::vector<File>& files) {
  json::Json resources = json::Json::array();
  for (const File& file : files) {
    resources.push_back({{"role", file.role},
                         {"sha256", hash::sha256_hex(*file.data)},
                         {"size", file.data->size()},
                         {"filename", file.filename},
                         {"mime", nullptr}});
  }
  const json::Json manifest{
      {"manifest_version", 1}, {"device_id", phone.device_id()},        {"local_id", local_id},
      {"media_type", media},   {"captured_at", "2024-03-05T10:00:00Z"}, {"resources", resources}};
  const json::Json answer =
      send(phone, "PUT", "/v2/assets/" + key_of(phone, local_id), json::dump_compact(manifest));
  EXPECT_EQ(answer["state"], "stored") << answer;
}

// Column 0 of every row, with ?1 bound to `value`.
std::vector<std::string> texts(ServedLibrary& served, std::string_view sql,
                               std::string_view value = {}) {
  auto guard = lock_store(served.state());
  EXPECT_TRUE(guard);
  if (!guard) {
    return {};
  }
  // An empty value means that nothing is bound, so a query with ?1 can't be asked about an empty
  // string here.
  auto rows = value.empty() ? store_of(*guard).select_texts(sql)
                            : store_of(*guard).select_texts_with(sql, value);
  EXPECT_TRUE(rows) << rows.error().message();
  return rows.value_or(std::vector<std::string>{});
}

// Exactly one row is expected: none or several is a failure, so a caller also checks that the
// match is unique.
std::string one_text(ServedLibrary& served, std::string_view sql, std::string_view value = {}) {
  const auto rows = texts(served, sql, value);
  EXPECT_EQ(rows.size(), 1u) << sql << " with " << value;
  return rows.empty() ? std::string() : rows.front();
}

// Finds only blobs in the stored state; a file that is verified but has no item yet gives no row
// and fails.
std::string stored_path(ServedLibrary& served, const std::string& data) {
  return one_text(served, "SELECT path FROM blobs WHERE state = 'stored' AND sha256 = ?1",
                  hash::sha256_hex(data));
}

TEST(IndexRestore, WhatPhonesStoredAfterTheBackupComesBackAndAPhoneTakesItsPhotoBack) {
  for (const bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "library.db overwritten" : "library.db deleted");
    ServedLibrary served{small_chunks(kChunk)};
    SimulatedPhone phone = served.paired_phone();
    const std::string before_backup = content(kChunk + 10, 1);
    upload(phone, before_backup);
    record(phone, "IMG-1", "photo", {{"original", &before_backup, "IMG_0001.JPG"}});
    auto backup = served.state().back_up_index_now();
    ASSERT_TRUE(backup) << backup.error().message();

    // After the backup: a photo, a video with its sidecar, and a file that waits for its item.
    const std::string photo = content(2 * kChunk + 5, 2);
    const std::string video = content(3 * kChunk, 3);
    const std::string sidecar = content(700, 4);
    // Uploaded below but never recorded, so it stays without an item.
    const std::string waiting = content(900, 5);
    for (const std::string* data : {&photo, &video, &sidecar, &waiting}) {
      upload(phone, *data);
    }
    record(phone, "IMG-2", "photo", {{"original", &photo, "IMG_0002.JPG"}});
    record(phone, "VID-3", "video",
           {{"original", &video, "IMG_0003.MOV"}, {"adjustment_data", &sidecar, "Edits.plist"}});
    // Both paths are noted while the first index still exists, to compare with what the restore
    // finds.
    const std::string photo_path = stored_path(served, photo);
    const std::string video_path = stored_path(served, video);
    const std::string epoch =
        one_text(served, "SELECT CAST(value AS TEXT) FROM counters WHERE name = 'epoch'");
    EXPECT_EQ(served.state().upload_checks->in_flight.load(), 0u);

    const fs::path root = served.library().root();
    const fs::path index = layout::index_path(served.library().layout());
    std::optional<index_backup::RecoveryReport> report;
    served.reopen(
        [&] {
          // SQLite removes its write-ahead log when the last connection closes cleanly. One left
          // here could hold changes belonging to the index that is about to be lost.
          ASSERT_FALSE(fs::exists(fs::path(index.native() + "-wal")));
          if (overwritten) {
            glimmerbox_test::write_file(index, content(64 * 1024, 6));
          } else {
            fs::remove(index);
          }
          auto restored = store::restore_index_from_backup(served.library().layout(), *backup);
          ASSERT_TRUE(restored) << restored.error().display();
          report = *restored;
        },
        small_chunks(kChunk));
    // A failed ASSERT inside the callback leaves only the callback, so an empty report has to stop
    // the test here.
    ASSERT_TRUE(report);
    // The four files sent after the backup are all accounted for: photo and video as 2 items, the
    // sidecar as 1 other file and the unrecorded one as 1 waiting file. The photo from before the
    // backup is in none of these counts.
    EXPECT_EQ(report->recovered_items, 2u);
    EXPECT_EQ(report->recovered_other_files, 1u);
    EXPECT_EQ(report->adopted_files, 0u);
    EXPECT_EQ(report->recovered_waiting_files, 1u);
    EXPECT_EQ(report->duplicate_copies, 0u);
    EXPECT_EQ(report->unreadable_files, 0u);
    if (overwritten) {
      ASSERT_TRUE(report->set_aside);
      const fs::path folder(*report->set_aside);
      EXPECT_EQ(folder.parent_path(), root / ".glimmerbox" / "backups" / "set-aside");
      EXPECT_TRUE(folder.filename().string().starts_with("library-"));
      EXPECT_EQ(glimmerbox_test::read_file(folder / "library.db"), content(64 * 1024, 6));
    } else {
      EXPECT_EQ(report->set_aside, std::nullopt);
    }

    // Served again from the restored index, with a new epoch.
    EXPECT_NE(one_text(served, "SELECT CAST(value AS TEXT) FROM counters WHERE name = 'epoch'"),
              epoch);
    // The placeholder's items have no local id from a phone, so the file's own hash takes its
    // place in the key.
    const std::string photo_item =
        store::asset_key(store::kRecoveredDeviceId, hash::sha256_hex(photo));
    EXPECT_EQ(one_text(served, "SELECT platform_json FROM assets WHERE asset_key = ?1", photo_item),
              json::dump_compact(json::Json{{"recovered_from", photo_path}}));
    EXPECT_EQ(one_text(served,
                       "SELECT device_id || ' ' || media_type FROM assets WHERE "
                       "asset_key = ?1",
                       store::asset_key(store::kRecoveredDeviceId, hash::sha256_hex(video))),
              "recovered video");
    EXPECT_EQ(one_text(served, "SELECT platform_json FROM assets WHERE asset_key = ?1",
                       store::asset_key(store::kRecoveredDeviceId, hash::sha256_hex(video))),
              json::dump_compact(json::Json{{"recovered_from", video_path}}));
    EXPECT_EQ(
        one_text(served, "SELECT state FROM blobs WHERE sha256 = ?1", hash::sha256_hex(waiting)),
        "verified");
    // This item was in the backup, so it keeps the phone's own key instead of becoming a recovered
    // one.
    EXPECT_EQ(
        one_text(served, "SELECT state FROM assets WHERE asset_key = ?1", key_of(phone, "IMG-1")),
        "stored");

    // The phone sends the photo again: its own item takes the file, the recovered one goes.
    upload(phone, photo);
    record(phone, "IMG-2", "photo", {{"original", &photo, "IMG_0002.JPG"}});
    EXPECT_TRUE(
        texts(served, "SELECT asset_key FROM assets WHERE asset_key = ?1", photo_item).empty());
    EXPECT_EQ(
        one_text(served, "SELECT asset_key FROM removed_assets WHERE asset_key = ?1", photo_item),
        photo_item);
    // As one_text wants a single row, this also shows that the recovered item left no resource row
    // behind.
    EXPECT_EQ(one_text(served, "SELECT asset_key FROM resources WHERE sha256 = ?1",
                       hash::sha256_hex(photo)),
              key_of(phone, "IMG-2"));
    // The path is unchanged by the second upload: the item changes hands while the file keeps its
    // place.
    EXPECT_EQ(stored_path(served, photo), photo_path);
    EXPECT_EQ(hash::sha256_hex(glimmerbox_test::read_file(root / photo_path)),
              hash::sha256_hex(photo));
  }
}

}  // namespace
}  // namespace glimmerbox_core::server
