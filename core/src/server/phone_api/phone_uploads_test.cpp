// Phones filling the library over real HTTP: files sent as chunks and seals, manifests, derived
// images and the asset status, through the sealing middleware as a phone sends them, and the
// files then found on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/server/lifecycle.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/phone_api/upload_checks.h"
#include "core/src/server/store/store.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::PhoneAnswer;
using glimmerbox_test::RequestOptions;
using glimmerbox_test::SimulatedPhone;
using glimmerbox_test::with;

// Small chunks, so that files of a few hundred KiB come in several.
constexpr std::uint64_t kChunk = 64 * 1024;
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "a phone's small picture";

json::Json json_of(const PhoneAnswer& answer) {
  auto parsed = json::parse(answer.body);
  EXPECT_TRUE(parsed) << answer.body;
  return parsed.value_or(json::Json());
}

PhoneAnswer send(SimulatedPhone& phone, std::string_view method, std::string_view path,
                 std::string_view body = {}, const RequestOptions& options = {}) {
  auto answer = phone.request(method, path, body, options);
  EXPECT_TRUE(answer) << answer.error();
  return answer.value_or(PhoneAnswer{});
}

std::string fresh_id() {
  auto id = new_uuid();
  EXPECT_TRUE(id);
  return uuid_text(id.value_or(Uuid{}));
}

// One file on its way from a phone.
struct Upload {
  std::string id = fresh_id();
  std::string data;
  std::uint64_t chunk_size = kChunk;

  [[nodiscard]] std::uint64_t count() const { return (data.size() + chunk_size - 1) / chunk_size; }
  [[nodiscard]] std::string chunk(std::uint64_t i) const {
    return data.substr(i * chunk_size, chunk_size);
  }
  [[nodiscard]] std::string sha256() const { return hash::sha256_hex(data); }
  [[nodiscard]] std::string chunk_path(std::uint64_t i) const {
    return fmt::format("/v2/uploads/{}/chunks/{}", id, i);
  }
  [[nodiscard]] std::string seal_json() const {
    return fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":{},"sha256":"{}"}})",
                       data.size(), chunk_size, count(), sha256());
  }
};

PhoneAnswer put_chunk(SimulatedPhone& phone, const Upload& upload, std::uint64_t i,
                      RequestOptions options = {}) {
  if (!options.chunk_size) {
    options.chunk_size = upload.chunk_size;
  }
  return send(phone, "PUT", upload.chunk_path(i), upload.chunk(i), options);
}

PhoneAnswer put_seal(SimulatedPhone& phone, const Upload& upload) {
  return send(phone, "PUT", fmt::format("/v2/uploads/{}/seal", upload.id), upload.seal_json());
}

json::Json upload_status(SimulatedPhone& phone, const std::string& id) {
  return json_of(send(phone, "GET", fmt::format("/v2/uploads/{}", id)));
}

// The status once the check has ended (verified or failed), or the last one seen.
json::Json settled_status(SimulatedPhone& phone, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  json::Json status = upload_status(phone, id);
  while ((status["state"] == "verifying" || status["state"] == "sealed") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = upload_status(phone, id);
  }
  return status;
}

// Every chunk in order, then the seal, then the wait for the check.
json::Json upload_whole(SimulatedPhone& phone, const Upload& upload) {
  for (std::uint64_t i = 0; i < upload.count(); ++i) {
    EXPECT_EQ(put_chunk(phone, upload, i).status(), 200);
  }
  EXPECT_EQ(put_seal(phone, upload).status(), 200);
  return settled_status(phone, upload.id);
}

std::string asset_key(const SimulatedPhone& phone, std::string_view local_id) {
  return hash::sha256_hex(fmt::format("{}:{}", phone.device_id(), local_id));
}

struct File {
  std::string role;
  const Upload* upload;
  std::string filename;
  std::optional<std::string> mime = std::nullopt;
};

json::Json manifest(const SimulatedPhone& phone, std::string_view local_id, std::string_view media,
                    const std::vector<File>& files) {
  json::Json resources = json::Json::array();
  for (const File& file : files) {
    resources.push_back({{"role", file.role},
                         {"sha256", file.upload->sha256()},
                         {"size", file.upload->data.size()},
                         {"filename", file.filename},
                         {"mime", file.mime ? json::Json(*file.mime) : json::Json(nullptr)}});
  }
  return {{"manifest_version", 1},
          {"device_id", phone.device_id()},
          {"local_id", local_id},
          {"media_type", media},
          {"captured_at", "2024-03-05T10:00:00Z"},
          {"modified_at", "2024-03-06T11:00:00Z"},
          {"pixel_width", 4032},
          {"pixel_height", 3024},
          {"resources", resources}};
}

PhoneAnswer put_manifest(SimulatedPhone& phone, const std::string& key, const json::Json& body) {
  return send(phone, "PUT", "/v2/assets/" + key, json::dump_compact(body));
}

std::string pack(std::string_view header, std::string_view jpeg) {
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(header).append(jpeg);
}

PhoneAnswer asset_status_answer(SimulatedPhone& phone, const std::vector<std::string>& keys) {
  const json::Json body{{"asset_keys", keys}};
  return send(phone, "POST", "/v2/assets/status", json::dump_compact(body));
}

json::Json asset_status(SimulatedPhone& phone, const std::vector<std::string>& keys) {
  return json_of(asset_status_answer(phone, keys));
}

// The library-relative path of a stored file, from the index.
std::string stored_path(ServedLibrary& served, const std::string& sha256) {
  auto guard = lock_store(served.state());
  EXPECT_TRUE(guard);
  if (!guard) {
    return {};
  }
  auto paths = store_of(*guard).select_texts_with(
      "SELECT path FROM blobs WHERE state = 'stored' AND sha256 = ?1", sha256);
  EXPECT_TRUE(paths && paths->size() == 1) << sha256;
  return paths && paths->size() == 1 ? paths->front() : std::string();
}

std::string file_hash(const fs::path& path) {
  auto digest = hash::sha256_file_hex(path);
  EXPECT_TRUE(digest && *digest) << path;
  return digest && *digest ? **digest : std::string();
}

// One phone's items through every upload route, step by step in the order a phone might send
// them: the uploads, their manifests and derived images, then what the phone and the disk see.
class ItemsThroughEveryRoute {
 public:
  // The photo arrives despite chunks out of order, repeated and damaged.
  void send_photo_with_faults() {
    // The photo: chunks out of order, one sent twice, one damaged on the way and sent again; the
    // seal comes last and completes it.
    EXPECT_EQ(json_of(put_chunk(phone, photo, 3))["state"], "receiving");
    EXPECT_EQ(put_chunk(phone, photo, 1).status(), 200);
    const json::Json repeat = json_of(put_chunk(phone, photo, 1));
    EXPECT_EQ(repeat["chunks_received"], 2);
    {
      const std::string ad = glimmerbox_test::phone_protocol::chunk_body_string(
          phone.device_id(), photo.id, "0", std::to_string(kChunk));
      auto envelope = crypto::seal_envelope(phone.device_key(), hash::bytes_of(photo.chunk(0)),
                                            hash::bytes_of(ad));
      ASSERT_TRUE(envelope);
      (*envelope)[envelope->size() / 2] ^= 0x01;
      const PhoneAnswer damaged =
          put_chunk(phone, photo, 0, with<RequestOptions>([&](RequestOptions& o) {
                      o.raw_body = std::string(envelope->begin(), envelope->end());
                    }));
      EXPECT_EQ(damaged.status(), 422);
      EXPECT_EQ(damaged.api_error()->code, "bad_seal");
    }
    EXPECT_EQ(json_of(put_chunk(phone, photo, 0))["chunks_received"], 3);
    EXPECT_EQ(json_of(put_chunk(phone, photo, 2))["chunks_received"], 4);
    const json::Json photo_seal = json_of(put_seal(phone, photo));
    EXPECT_EQ(photo_seal["state"], "verifying");
    EXPECT_EQ(photo_seal["missing_chunks"], json::Json::array());
  }

  // An item recorded before its file has arrived.
  void send_video_manifest_first() {
    // The video's manifest before its bytes: the item waits for its file.
    video_key = asset_key(phone, "VID-1");
    video_manifest = manifest(phone, "VID-1", "video",
                              {{"original", &video, "IMG_0002.MOV", "video/quicktime"}});
    const json::Json waiting = json_of(put_manifest(phone, video_key, video_manifest));
    EXPECT_EQ(waiting["state"], "pending");
    EXPECT_EQ(waiting["missing_blobs"], json::Json::array({video.sha256()}));
  }

  // An upload sealed before its chunks.
  void send_video_seal_first() {
    // The video: seal first, then its chunks; the last one completes it.
    const json::Json video_seal = json_of(put_seal(phone, video));
    EXPECT_EQ(video_seal["state"], "sealed");
    EXPECT_EQ(video_seal["missing_chunks"], json::Json::parse("[[0,4]]"));
    for (std::uint64_t i = 0; i + 1 < video.count(); ++i) {
      EXPECT_EQ(json_of(put_chunk(phone, video, i))["state"], "sealed");
    }
    EXPECT_EQ(json_of(put_chunk(phone, video, video.count() - 1))["state"], "verifying");
  }

  // The other files whole; every check ends verified.
  void send_the_rest_and_settle() {
    for (const Upload* upload : {&edited, &sidecar, &still, &motion}) {
      EXPECT_EQ(upload_whole(phone, *upload)["state"], "verified");
    }
    for (const Upload* upload : {&photo, &video}) {
      const json::Json status = settled_status(phone, upload->id);
      EXPECT_EQ(status["state"], "verified") << status;
      EXPECT_EQ(status["sha256"], upload->sha256());
      EXPECT_EQ(status["seal"], json::Json::parse(upload->seal_json()));
      EXPECT_EQ(status["received"],
                json::Json::parse(fmt::format("[[0,{}]]", upload->count() - 1)));
      EXPECT_EQ(status["failure"], nullptr);
    }
    // Every check ends (its count falls just after it has recorded the result).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (served.state().upload_checks->in_flight.load() != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(served.state().upload_checks->in_flight.load(), 0u);
  }

  // The manifests that store the items.
  void record_items() {
    // The photo with its edit and sidecar; the Live Photo pair in the reader's array form, its
    // media type as a one-key object.
    photo_key = asset_key(phone, "IMG-1");
    const json::Json photo_answer = json_of(
        put_manifest(phone, photo_key,
                     manifest(phone, "IMG-1", "photo",
                              {{"original", &photo, "IMG_0001.HEIC", "image/heic"},
                               {"edited", &edited, "IMG_0001.JPG", "image/jpeg"},
                               {"adjustment_data", &sidecar, "Adjustments.plist", std::nullopt}})));
    EXPECT_EQ(photo_answer["state"], "stored") << photo_answer;
    EXPECT_EQ(photo_answer["missing_blobs"], json::Json::array());
    live_key = asset_key(phone, "LIVE-1");
    json::Json live = json::Json::array(
        {1,
         phone.device_id(),
         "LIVE-1",
         {{"live_photo", nullptr}},
         "2024-03-05T10:00:00Z",
         nullptr,
         nullptr,
         nullptr,
         2.5,
         json::Json::array({json::Json::array({"original", still.sha256(), still.data.size(),
                                               "IMG_0003.HEIC", "image/heic"}),
                            json::Json::array({"live_video", motion.sha256(), motion.data.size(),
                                               "IMG_0003.MOV"})})});
    EXPECT_EQ(json_of(put_manifest(phone, live_key, live))["state"], "stored");
    EXPECT_EQ(json_of(put_manifest(phone, video_key, video_manifest))["state"], "stored");
  }

  // Derived images for the photo.
  void send_derived_images() {
    // The photo's own thumbnail and preview.
    for (const std::string_view kind : {"thumb", "preview"}) {
      const std::string header = fmt::format(
          R"({{"height":90,"modified_at":"2024-03-06T11:00:00Z","source_sha256":"{}","width":120}})",
          edited.sha256());
      const json::Json derived =
          json_of(send(phone, "PUT", fmt::format("/v2/assets/{}/derived/{}", photo_key, kind),
                       pack(header, kJpeg)));
      EXPECT_EQ(derived,
                json::Json::parse(fmt::format(
                    R"({{"asset_key":"{}","kind":"{}","modified_at":"2024-03-06T11:00:00Z"}})",
                    photo_key, kind)));
    }
  }

  // What the phone is told of its items.
  void check_asset_status() {
    const std::string unknown(64, 'a');
    const json::Json status =
        asset_status(phone, {video_key, photo_key, live_key, unknown})["assets"];
    EXPECT_EQ(status[unknown], json::Json::parse(R"({"state":"unknown"})"));
    for (const std::string& key : {photo_key, video_key, live_key}) {
      EXPECT_EQ(status[key]["state"], "stored") << key;
      for (const json::Json& resource : status[key]["resources"]) {
        EXPECT_EQ(resource["state"], "stored") << resource;
      }
    }
    EXPECT_EQ(status[photo_key]["modified_at"], "2024-03-06T11:00:00Z");
    EXPECT_EQ(
        status[photo_key]["resources"][2],
        json::Json::parse(fmt::format(R"({{"sha256":"{}","role":"adjustment_data","size":900,)"
                                      R"("filename":"Adjustments.plist","mime":null,)"
                                      R"("state":"stored"}})",
                                      sidecar.sha256())));
    EXPECT_EQ(status[photo_key]["derived"],
              json::Json::parse(R"({"thumb":{"modified_at":"2024-03-06T11:00:00Z"},)"
                                R"("preview":{"modified_at":"2024-03-06T11:00:00Z"}})"));
    EXPECT_EQ(status[live_key]["resources"].size(), 2u);
    EXPECT_EQ(status[live_key].count("modified_at"), 0u);
    EXPECT_EQ(status[video_key]["derived"], json::Json::parse(R"({"thumb":null,"preview":null})"));
  }

  // What lies in the library folder.
  void check_files_on_disk() {
    // On disk: every file under its hash, the item's files side by side in the dated folder of
    // the capture, the sidecar apart under the metadata folder.
    const fs::path root = served.library().root();
    for (const Upload* upload : {&photo, &edited, &sidecar, &video, &still, &motion}) {
      EXPECT_EQ(file_hash(root / stored_path(served, upload->sha256())), upload->sha256());
    }
    const fs::path photo_folder = fs::path(stored_path(served, photo.sha256())).parent_path();
    EXPECT_EQ(photo_folder.filename(), "2024-03");
    EXPECT_EQ(photo_folder.parent_path().filename(), "2024");
    for (const Upload* upload : {&edited, &video, &still, &motion}) {
      EXPECT_EQ(fs::path(stored_path(served, upload->sha256())).parent_path(), photo_folder);
    }
    EXPECT_EQ(*fs::path(stored_path(served, sidecar.sha256())).begin(), ".glimmerbox");
    EXPECT_EQ(fs::path(stored_path(served, photo.sha256())).filename(), "IMG_0001.HEIC");
    std::size_t thumbs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / ".glimmerbox" / "thumbs")) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(file_hash(entry.path()), hash::sha256_hex(kJpeg));
        ++thumbs;
      }
    }
    EXPECT_EQ(thumbs, 2u);
  }

 private:
  ServedLibrary served{small_chunks(kChunk)};
  SimulatedPhone phone = served.paired_phone();

  const Upload photo{.data = content(4 * kChunk, 1)};
  const Upload edited{.data = content(2 * kChunk + 100, 2)};
  const Upload sidecar{.data = content(900, 3)};
  const Upload video{.data = content(5 * kChunk - 7, 4)};
  const Upload still{.data = content(kChunk + 1, 5)};
  const Upload motion{.data = content(3 * kChunk, 6)};
  std::string video_key;
  json::Json video_manifest;
  std::string photo_key;
  std::string live_key;
};

TEST(PhoneUploads, ItemsArriveWholeThroughEveryRouteAndLieOnDiskUnderTheirHashes) {
  ItemsThroughEveryRoute steps;
  steps.send_photo_with_faults();
  steps.send_video_manifest_first();
  steps.send_video_seal_first();
  steps.send_the_rest_and_settle();
  steps.record_items();
  steps.send_derived_images();
  steps.check_asset_status();
  steps.check_files_on_disk();
}

// While it lives, every upload check stops just before it hashes and waits until the gate opens
// (when it goes, at the latest). Declare it after the served library, so that it opens before the
// runtime waits for the checks. Its state is static: a check that comes late still finds it.
class HashGate {
 public:
  HashGate() {
    std::lock_guard lock(shared().mutex);
    shared().waiting = 0;
    shared().open = false;
    set_before_hash_hook(&HashGate::wait_here);
  }
  ~HashGate() {
    open();
    set_before_hash_hook(nullptr);
  }
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // Whether `count` checks are waiting at the gate (within a deadline).
  [[nodiscard]] bool holds(std::size_t count) {
    std::unique_lock lock(shared().mutex);
    return shared().changed.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return shared().waiting == count; });
  }
  void open() {
    std::lock_guard lock(shared().mutex);
    shared().open = true;
    shared().changed.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t waiting = 0;
    bool open = true;
  };
  static Shared& shared() {
    static Shared gate;
    return gate;
  }
  static void wait_here(const store::UploadCheck&) {
    std::unique_lock lock(shared().mutex);
    ++shared().waiting;
    shared().changed.notify_all();
    shared().changed.wait(lock, [] { return shared().open; });
    --shared().waiting;
  }
};

// Checks busy hashing (four large uploads) hold up nothing else: the phone's info, a chunk of
// another upload, its upload status and a library check are all answered meanwhile; once the
// hashing ends the checks record their files as verified.
TEST(PhoneUploads, UploadChecksHashingHoldUpNoOtherWork) {
  ServedLibrary served(small_chunks(kChunk));
  SimulatedPhone phone = served.paired_phone();
  HashGate gate;
  std::vector<Upload> uploads;
  for (std::uint32_t i = 0; i < 4; ++i) {
    uploads.push_back(Upload{.data = content(2 * kChunk + i, 20 + i)});
  }
  for (const Upload& upload : uploads) {
    for (std::uint64_t i = 0; i < upload.count(); ++i) {
      EXPECT_EQ(put_chunk(phone, upload, i).status(), 200);
    }
    EXPECT_EQ(json_of(put_seal(phone, upload))["state"], "verifying");
  }
  ASSERT_TRUE(gate.holds(4));
  EXPECT_EQ(served.state().upload_checks->in_flight.load(), 4u);

  EXPECT_EQ(send(phone, "GET", "/v2/info").status(), 200);
  const Upload other{.data = content(2 * kChunk, 30)};
  EXPECT_EQ(json_of(put_chunk(phone, other, 0))["state"], "receiving");
  EXPECT_EQ(upload_status(phone, uploads[0].id)["state"], "verifying");
  // The library check, on the blocking pool as its periodic task runs it; it takes the store
  // lock, which no held check has.
  auto checked = std::make_shared<std::promise<std::size_t>>();
  boost::asio::post(served.runtime().blocking(), [checked, state = clone_state(served.state())] {
    checked->set_value(library_check_blocking(state).size());
  });
  std::future<std::size_t> check_done = checked->get_future();
  ASSERT_EQ(check_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(check_done.get(), 0u);
  EXPECT_EQ(served.state().upload_checks->in_flight.load(), 4u);

  gate.open();
  for (const Upload& upload : uploads) {
    const json::Json status = settled_status(phone, upload.id);
    EXPECT_EQ(status["state"], "verified") << status;
    EXPECT_EQ(status["sha256"], upload.sha256());
  }
}

TEST(PhoneUploads, TheSameFileFromASecondPhoneIsStoredOnce) {
  ServedLibrary served(small_chunks(kChunk));
  SimulatedPhone anna = served.paired_phone();
  SimulatedPhone ben = served.paired_phone();
  const std::string shared = content(3 * kChunk + 5, 7);

  const Upload first{.data = shared};
  EXPECT_EQ(upload_whole(anna, first)["state"], "verified");
  EXPECT_EQ(
      json_of(put_manifest(anna, asset_key(anna, "A"),
                           manifest(anna, "A", "photo", {{"original", &first, "a.jpg"}})))["state"],
      "stored");
  // The other phone's seal isn't taken as its own: it sends its chunks, which are checked.
  const Upload second{.data = shared};
  EXPECT_EQ(json_of(put_seal(ben, second))["missing_chunks"], json::Json::parse("[[0,3]]"));
  for (std::uint64_t i = 0; i < second.count(); ++i) {
    EXPECT_EQ(put_chunk(ben, second, i).status(), 200);
  }
  EXPECT_EQ(settled_status(ben, second.id)["state"], "verified");
  EXPECT_EQ(
      json_of(put_manifest(ben, asset_key(ben, "B"),
                           manifest(ben, "B", "photo", {{"original", &second, "b.jpg"}})))["state"],
      "stored");

  // Another phone's upload is unknown to this one; the file sent again by its own phone is
  // verified at its seal, without a chunk.
  const PhoneAnswer foreign = send(ben, "GET", fmt::format("/v2/uploads/{}", first.id));
  EXPECT_EQ(foreign.status(), 404);
  EXPECT_EQ(foreign.api_error()->message, "this server has no record of that upload");
  const Upload again{.data = shared};
  EXPECT_EQ(json_of(put_seal(anna, again)),
            json::Json::parse(fmt::format(
                R"({{"upload_id":"{}","state":"verified","missing_chunks":[]}})", again.id)));

  std::size_t copies = 0;
  const fs::path root = served.library().root();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".glimmerbox") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file() && it->file_size() == shared.size()) {
      EXPECT_EQ(file_hash(it->path()), first.sha256());
      ++copies;
    }
  }
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(file_hash(root / stored_path(served, first.sha256())), first.sha256());
}

TEST(PhoneUploads, BadInputGetsItsErrorAndLosesNothing) {
  ServedLibrary served(small_chunks(kChunk));
  SimulatedPhone phone = served.paired_phone();
  const Upload upload{.data = content(2 * kChunk + 10, 8)};
  EXPECT_EQ(put_chunk(phone, upload, 0).status(), 200);
  EXPECT_EQ(put_seal(phone, upload).status(), 200);

  struct Case {
    std::string name;
    PhoneAnswer answer;
    int status;
    std::string message;
  };
  const auto chunk_sized = [](std::uint64_t size) {
    return with<RequestOptions>([&](RequestOptions& o) { o.chunk_size = size; });
  };
  const std::string key = asset_key(phone, "X");
  json::Json unknown_role = manifest(phone, "X", "photo", {{"original", &upload, "x.jpg"}});
  unknown_role["resources"][0]["role"] = "thumbnail";
  json::Json over_limit = manifest(phone, "X", "photo", {{"original", &upload, "x.jpg"}});
  over_limit["padding"] = std::string(kMaxManifestBytes, 'p');
  const std::vector<std::string> keys(501, std::string(64, 'b'));

  const std::vector<Case> cases = {
      {"chunk past the sealed size",
       send(phone, "PUT", upload.chunk_path(3), upload.chunk(0), chunk_sized(kChunk)), 409,
       "chunk 3 is beyond the sealed chunk count 3"},
      {"another chunk size than the upload's", put_chunk(phone, upload, 1, chunk_sized(2 * kChunk)),
       409, fmt::format("upload was started with chunk size {}, not {}", kChunk, 2 * kChunk)},
      {"a chunk longer than its header says",
       send(phone, "PUT", upload.chunk_path(1), upload.data.substr(0, 2 * kChunk),
            chunk_sized(kChunk)),
       413, fmt::format("chunk is {} bytes but X-GX-Chunk-Size is {}", 2 * kChunk, kChunk)},
      {"a seal other than the recorded one",
       send(phone, "PUT", fmt::format("/v2/uploads/{}/seal", upload.id),
            fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":3,"sha256":"{}"}})",
                        upload.data.size() - 1, kChunk, upload.sha256())),
       409, "upload was already sealed with different values"},
      {"a seal with the wrong chunk count",
       send(phone, "PUT", fmt::format("/v2/uploads/{}/seal", fresh_id()),
            fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":2,"sha256":"{}"}})",
                        upload.data.size(), kChunk, upload.sha256())),
       400, "chunk_count must be ceil(size / chunk_size) = 3"},
      {"a seal with a size beyond 2^64 - 1",
       send(phone, "PUT", fmt::format("/v2/uploads/{}/seal", upload.id),
            R"({"size":18446744073709551616,"chunk_size":1,"chunk_count":1,"sha256":"x"})"),
       400, "invalid JSON: "},
      {"a manifest over its limit", put_manifest(phone, key, over_limit), 413,
       "manifest exceeds max_manifest_bytes"},
      {"a manifest with an unknown role", put_manifest(phone, key, unknown_role), 400,
       "invalid JSON: unknown variant `thumbnail`, expected one of `original`"},
      {"a status request for 501 keys", asset_status_answer(phone, keys), 400,
       "at most 500 keys per request"},
      {"malformed JSON", send(phone, "POST", "/v2/assets/status", "{\"asset_keys\": [\n  \"a\",]}"),
       400, "invalid JSON: "},
      {"a derived image of another kind",
       send(phone, "PUT", fmt::format("/v2/assets/{}/derived/thumbs", key), std::string(10, 'x')),
       400, "the kind must be thumb or preview"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status(), c.status) << c.name << ": " << c.answer.body;
    const auto error = c.answer.api_error();
    ASSERT_TRUE(error) << c.name;
    EXPECT_TRUE(error->message.starts_with(c.message)) << c.name << ": " << error->message;
  }
  EXPECT_NE(cases[9].answer.api_error()->message.find(" at line 2 column"), std::string::npos)
      << cases[9].answer.api_error()->message;

  // Nothing was lost: the upload goes on from its chunk and completes, and the item that none of
  // the refused manifests recorded is still unknown.
  EXPECT_EQ(upload_status(phone, upload.id)["received"], json::Json::parse("[[0,0]]"));
  EXPECT_EQ(put_chunk(phone, upload, 1).status(), 200);
  EXPECT_EQ(json_of(put_chunk(phone, upload, 2))["state"], "verifying");
  EXPECT_EQ(settled_status(phone, upload.id)["state"], "verified");
  EXPECT_EQ(asset_status(phone, {key})["assets"][key]["state"], "unknown");
}

// The chunk's body as a phone seals it for the upload, index and chunk size.
std::string sealed_chunk(const SimulatedPhone& phone, const Upload& upload, std::uint64_t i,
                         std::string_view bytes) {
  const std::string binding = protocol::chunk_body_string(
      phone.device_id(), upload.id, fmt::format("{}", i), fmt::format("{}", upload.chunk_size));
  const auto envelope =
      crypto::seal_envelope(phone.device_key(), hash::bytes_of(bytes), hash::bytes_of(binding));
  EXPECT_TRUE(envelope);
  return envelope ? std::string(envelope->begin(), envelope->end()) : std::string();
}

TEST(PhoneUploads, ADamagedChunkBodyIsRefusedUnrecordedAndItsResendCompletesTheUpload) {
  ServedLibrary served(small_chunks(kChunk));
  SimulatedPhone phone = served.paired_phone();
  // Chunks of a few pieces each, the last piece short.
  const Upload upload{.data = content(3 * (2 * 1024 * 1024 + 100) - 1000, 12),
                      .chunk_size = 2 * 1024 * 1024 + 100};
  ASSERT_EQ(upload.count(), 3u);
  EXPECT_EQ(put_chunk(phone, upload, 0).status(), 200);
  EXPECT_EQ(put_seal(phone, upload).status(), 200);
  // Other bytes than the chunk's: were any of them taken, the file's hash would come out wrong.
  const std::string other = content(upload.chunk_size, 13);
  std::string tag_broken = sealed_chunk(phone, upload, 1, other);
  tag_broken.back() = static_cast<char>(tag_broken.back() ^ 0x01);

  struct Case {
    std::string name;
    std::uint64_t index;
    RequestOptions options;
    std::string body;
    int status;  // 0: no answer comes
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a tag that fails at its last byte", 1,
       with<RequestOptions>([&](RequestOptions& o) { o.raw_body = tag_broken; }), other, 422, ""},
      {"a body cut off half way", 1, with<RequestOptions>([&](RequestOptions& o) {
         o.cut_off_body_at = (other.size() + crypto::kEnvelopeOverhead) / 2;
       }),
       other, 0, ""},
      {"a stored chunk sent again with other bytes",
       0,
       {},
       other,
       409,
       "chunk 0 was already received with different bytes"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.options.chunk_size = upload.chunk_size;
    auto answer = phone.request("PUT", upload.chunk_path(c.index), c.body, c.options);
    if (c.status == 0) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status(), c.status) << answer->body;
      const auto error = answer->api_error();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message.substr(0, c.message.size()), c.message);
    }
    EXPECT_EQ(upload_status(phone, upload.id)["received"], json::Json::parse("[[0,0]]"));
  }

  // The phone sends chunk 1 again, whole: it takes the place of whatever was written there.
  EXPECT_EQ(put_chunk(phone, upload, 1).status(), 200);
  EXPECT_EQ(json_of(put_chunk(phone, upload, 2))["state"], "verifying");
  const json::Json status = settled_status(phone, upload.id);
  EXPECT_EQ(status["state"], "verified") << status.dump();
  EXPECT_EQ(status["sha256"], upload.sha256());
  // The chunks' pieces came from the pool and went back to it: at most two bodies were ever
  // streamed at once, so no more pieces than theirs were ever made.
  EXPECT_LE(served.state().body_pieces->kept(), 6u);
  EXPECT_EQ(served.state().upload_writes->entries(), 0u);
}

TEST(PhoneUploads, AnEmptyFileIsCompleteAtItsSeal) {
  ServedLibrary served(small_chunks(kChunk));
  SimulatedPhone phone = served.paired_phone();
  const Upload empty;
  EXPECT_EQ(json_of(put_seal(phone, empty))["state"], "verifying");
  const json::Json status = settled_status(phone, empty.id);
  EXPECT_EQ(status["state"], "verified");
  EXPECT_EQ(status["sha256"], hash::sha256_hex(std::string_view()));
  EXPECT_EQ(status["received"], json::Json::array());
}

TEST(PhoneUploads, ASealThatDoesntMatchItsChunksFailsTheUpload) {
  ServedLibrary served(small_chunks(kChunk));
  SimulatedPhone phone = served.paired_phone();
  Upload upload{.data = content(2 * kChunk, 9)};
  for (std::uint64_t i = 0; i < upload.count(); ++i) {
    EXPECT_EQ(put_chunk(phone, upload, i).status(), 200);
  }
  const std::string claimed = hash::sha256_hex(std::string_view("other bytes"));
  const std::string seal =
      fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":2,"sha256":"{}"}})",
                  upload.data.size(), kChunk, claimed);
  EXPECT_EQ(send(phone, "PUT", fmt::format("/v2/uploads/{}/seal", upload.id), seal).status(), 200);
  const json::Json status = settled_status(phone, upload.id);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["sha256"], nullptr);
  EXPECT_EQ(status["failure"]["code"], "hash_mismatch");
  EXPECT_EQ(status["failure"]["message"],
            fmt::format("expected sha256 {}, file hashes to {}", claimed, upload.sha256()));
  // A failed upload stays failed: its chunks answer 410 and the phone starts anew.
  const PhoneAnswer again = put_chunk(phone, upload, 0);
  EXPECT_EQ(again.status(), 410);
  EXPECT_EQ(again.api_error()->code, "upload_failed");
}

}  // namespace
}  // namespace glimmerbox_core::server
