// gx-fixture --library DIR --scenario family|empty
//
// Makes a library for the front end's browser tests through the real code, in DIR (which must be
// empty or absent), with the environment's per-user folders, and prints a JSON manifest of what
// it holds: the root and the library id, then each phone, item and album by a role name with its
// id, and the counts the tests expect.
//
// "empty" is a new library with no phone. "family" is served in-process as the desktop serves
// it: simulated phones pair over HTTP on 127.0.0.1 and upload photos made here, and the
// desktop's side (names, albums, removals, an index backup) goes through the served state's own
// operations. Videos, a Live Photo's motion and an audio-only MP4 are encoded here with the
// media libraries; phones free items through the free-up routes (a verification, then the
// freed report).
//
// Direct SQL only makes states the phone API refuses: it tampers with one phone's row, gives
// one item a capture time that isn't RFC 3339 (the manifest route refuses such a time, so the
// item is stored with a valid one first), and moves the uploads' stored time back past the
// previews' wait, so that the second serving run's previews worker takes them at once; the
// manifest is printed once that worker has finished.

#include <vips/vips.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/log.h"
#include "core/src/server/library/pc_previews.h"
#include "core/src/server/pc_media/pc_media.h"
#include "core/src/server/pc_media/test_media.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/state.h"
#include "core/src/server/store/browse.h"
#include "core/src/uuid.h"
#include "desktop/src/server_host.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace host = glimmerbox_desktop::host;
namespace json = glimmerbox_core::json;
namespace media = glimmerbox_test::media;
namespace server = glimmerbox_core::server;
using glimmerbox_test::SimulatedPhone;

// How long the previews worker and a phone's upload check may take at most: far beyond what
// they need, so that only a fault ends the run.
constexpr auto kSettleLimit = std::chrono::minutes(5);
constexpr auto kSettlePoll = std::chrono::milliseconds(50);
// Past the wait before the previews worker takes a phone's item.
constexpr std::string_view kStoredLongAgo = "-11 minutes";
// The phones' uploads after the index backup.
constexpr int kUploadsAfterBackup = 3;
// The videos' frame rate, as the encoder is set up, and their lengths.
constexpr int kVideoFps = 25;
constexpr int kVideoSeconds = 3;
constexpr int kLiveSeconds = 2;
constexpr int kAudioSeconds = 4;
// The photos (by their place among the photos) that the phones free: photo_7 (later removed),
// photo_13 (in an album) and photo_20 (from the other phone).
constexpr std::size_t kFreedPhotos[] = {6, 12, 19};
// The capture time an old camera app wrote in EXIF's own form, which no RFC 3339 reader takes.
constexpr std::string_view kBadCaptureTime = "2026:07:04 12:00:00";

using Result = std::expected<void, std::string>;

#define FIXTURE_TRY(expression)                  \
  do {                                           \
    if (auto result_ = (expression); !result_) { \
      return std::unexpected(result_.error());   \
    }                                            \
  } while (false)

template <typename T>
std::expected<T, std::string> api(std::expected<T, server::ApiError> value) {
  if (!value)
    return std::unexpected(value.error().message());
  return *std::move(value);
}
Result api(std::expected<void, server::ApiError> value) {
  if (!value)
    return std::unexpected(value.error().message());
  return {};
}

// w × h pixels: a soft gradient in a colour of the seed's own with a brighter disc whose centre
// lies at `sun_x` of the width, so that every photo looks different in a screenshot and a video
// made of such frames moves.
media::Picture scene(int w, int h, std::uint32_t seed, double sun_x = 0.7) {
  media::Picture picture{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  std::vector<std::uint8_t>& pixels = picture.rgb;
  const int r0 = 60 + static_cast<int>(seed * 53 % 150);
  const int g0 = 60 + static_cast<int>(seed * 97 % 150);
  const int b0 = 60 + static_cast<int>(seed * 31 % 150);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double dx = x - w * sun_x, dy = y - h * 0.3;
      const bool sun = dx * dx + dy * dy < (w < h ? w : h) * (w < h ? w : h) * 0.01;
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      const int shade = y * 60 / h;
      p[0] = static_cast<unsigned char>(sun ? 250 : r0 + shade);
      p[1] = static_cast<unsigned char>(sun ? 240 : g0 + shade / 2);
      p[2] = static_cast<unsigned char>(sun ? 200 : b0 - shade / 2);
    }
  }
  return picture;
}

// The scene as a JPEG, or as a PNG (as screenshots are saved).
std::expected<std::string, std::string> make_picture(int w, int h, std::uint32_t seed, bool png) {
  media::Picture picture = scene(w, h, seed);
  VipsImage* image = vips_image_new_from_memory(picture.rgb.data(), picture.rgb.size(), w, h, 3,
                                                VIPS_FORMAT_UCHAR);
  if (image == nullptr)
    return std::unexpected(std::string(vips_error_buffer()));
  void* buffer = nullptr;
  std::size_t length = 0;
  const int saved = png ? vips_pngsave_buffer(image, &buffer, &length, nullptr)
                        : vips_jpegsave_buffer(image, &buffer, &length, "Q", 80, nullptr);
  g_object_unref(image);
  if (saved != 0)
    return std::unexpected(std::string(vips_error_buffer()));
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}
std::expected<std::string, std::string> make_jpeg(int w, int h, std::uint32_t seed) {
  return make_picture(w, h, seed, false);
}

// A video of `seconds` whose disc crosses the picture, in the given format, read back as bytes.
std::expected<std::string, std::string> make_video(const media::VideoFormat& format, int w, int h,
                                                   std::uint32_t seed, int seconds) {
  std::vector<media::Picture> frames;
  const int count = seconds * kVideoFps;
  for (int n = 0; n < count; ++n)
    frames.push_back(scene(w, h, seed, 0.1 + 0.8 * n / count));
  const glimmerbox_test::TempDir folder;
  const fs::path file = folder / ("video." + format.container);
  FIXTURE_TRY(media::write_video(file, format, w, h, frames));
  return glimmerbox_test::read_file(file);
}

std::expected<std::string, std::string> make_audio_only(int seconds) {
  const glimmerbox_test::TempDir folder;
  const fs::path file = folder / "audio.mp4";
  FIXTURE_TRY(media::write_aac_mp4(file, seconds));
  return glimmerbox_test::read_file(file);
}

std::string pack(std::string_view header, std::string_view jpeg) {
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(header).append(jpeg);
}

// One photo (or file) an item is made of.
struct Photo {
  std::string role;  // the manifest's role name
  std::string local_id;
  std::string filename;
  std::string mime;
  std::optional<std::string> captured_at;
  std::optional<std::pair<int, int>> pixels;  // as the phone reports them
  std::string bytes;
  std::optional<std::string> phone_thumb;  // a JPEG sent as the phone's own thumbnail
  // Further files of the item: {role, filename, mime, bytes}.
  struct Extra {
    std::string role, filename, mime, bytes;
  };
  std::vector<Extra> extras = {};
  std::string media_type = "photo";
  std::optional<double> duration_s = std::nullopt;
  // What the phone's own library says of the item (screenshots are marked here).
  std::optional<json::Json> platform = std::nullopt;
  std::pair<int, int> phone_thumb_size = {320, 240};
  bool phone_preview = false;  // the thumbnail's picture is sent as the preview too
};

class Family {
 public:
  Family(fs::path root) : root_(std::move(root)) {}

  Result make() {
    {
      auto started = serve(true);
      if (!started)
        return std::unexpected(started.error());
      host::ServerHandle handle = *std::move(started);
      state_.emplace(handle.info().state);
      port_ = handle.info().port;
      manifest_["library_id"] = glimmerbox_core::uuid_text(state().library_id);
      FIXTURE_TRY(fill());
      handle.stop();
      state_.reset();
    }
    // The second run: the previews worker finds every item past its wait at once.
    auto started = serve(false);
    if (!started)
      return std::unexpected(started.error());
    host::ServerHandle handle = *std::move(started);
    state_.emplace(handle.info().state);
    FIXTURE_TRY(wait_for_previews());
    FIXTURE_TRY(count());
    handle.stop();
    state_.reset();
    return {};
  }

  json::OrderedJson manifest_;

 private:
  std::expected<host::ServerHandle, std::string> serve(bool create) {
    host::ServerHostOptions options;
    options.port = 0;
    return host::start_server(root_, create, options);
  }

  const server::ServerState& state() const { return *state_; }

  // A phone paired from a fresh QR offer (or a code offer, which then waits to be allowed).
  std::expected<SimulatedPhone, std::string> pair(const std::string& name,
                                                  const std::string& platform, bool by_code) {
    auto token = by_code ? api(state().create_code_pairing_token(std::nullopt, std::nullopt))
                         : api(state().create_pairing_token(std::nullopt, std::nullopt));
    if (!token)
      return std::unexpected(token.error());
    const std::string payload =
        server::pairing_qr_text(state().library_id, state().public_key_hex(), *token,
                                {fmt::format("127.0.0.1:{}", port_)}, std::nullopt);
    SimulatedPhone phone;
    glimmerbox_test::PairOptions options;
    options.name = name;
    options.platform = platform;
    auto answer = phone.pair(payload, options);
    if (!answer)
      return std::unexpected(answer.error());
    if (!answer->reply)
      return std::unexpected(
          fmt::format("pairing {} answered {}: {}", name, answer->http.status, answer->body));
    return phone;
  }

  std::expected<json::Json, std::string> send(SimulatedPhone& phone, std::string_view method,
                                              const std::string& path, std::string_view body = {},
                                              glimmerbox_test::RequestOptions options = {}) {
    auto answer = phone.request(method, path, body, options);
    if (!answer)
      return std::unexpected(answer.error());
    if (answer->status() != 200)
      return std::unexpected(
          fmt::format("{} {} answered {}: {}", method, path, answer->status(), answer->body));
    auto parsed = json::parse(answer->body);
    if (!parsed)
      return std::unexpected(fmt::format("{} {}: {}", method, path, parsed.error()));
    return *std::move(parsed);
  }

  // Sends one file as a phone does (its one chunk, the seal) and waits for the check.
  Result upload(SimulatedPhone& phone, const std::string& bytes) {
    const std::string id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
    const std::uint64_t chunk = state().config->chunk_size_default;
    glimmerbox_test::RequestOptions options;
    options.chunk_size = chunk;
    auto sent = send(phone, "PUT", fmt::format("/v2/uploads/{}/chunks/0", id), bytes, options);
    if (!sent)
      return std::unexpected(sent.error());
    const std::string seal =
        fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":1,"sha256":"{}"}})", bytes.size(),
                    chunk, glimmerbox_core::hash::sha256_hex(bytes));
    auto sealed = send(phone, "PUT", fmt::format("/v2/uploads/{}/seal", id), seal);
    if (!sealed)
      return std::unexpected(sealed.error());
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    while (std::chrono::steady_clock::now() < until) {
      auto status = send(phone, "GET", fmt::format("/v2/uploads/{}", id));
      if (!status)
        return std::unexpected(status.error());
      if ((*status)["state"] == "verified")
        return {};
      if ((*status)["state"] == "failed")
        return std::unexpected(fmt::format("upload {} failed: {}", id, status->dump()));
      std::this_thread::sleep_for(kSettlePoll);
    }
    return std::unexpected(fmt::format("upload {} was never verified", id));
  }

  Result store(SimulatedPhone& phone, const std::string& phone_role, const Photo& photo) {
    FIXTURE_TRY(upload(phone, photo.bytes));
    const std::string key =
        glimmerbox_core::hash::sha256_hex(fmt::format("{}:{}", phone.device_id(), photo.local_id));
    json::Json manifest = {
        {"manifest_version", 1},
        {"device_id", phone.device_id()},
        {"local_id", photo.local_id},
        {"media_type", photo.media_type},
        {"captured_at", photo.captured_at ? json::Json(*photo.captured_at) : json::Json(nullptr)},
        {"modified_at", nullptr},
        {"resources",
         json::Json::array({{{"role", "original"},
                             {"sha256", glimmerbox_core::hash::sha256_hex(photo.bytes)},
                             {"size", photo.bytes.size()},
                             {"filename", photo.filename},
                             {"mime", photo.mime}}})}};
    if (photo.pixels) {
      manifest["pixel_width"] = photo.pixels->first;
      manifest["pixel_height"] = photo.pixels->second;
    }
    if (photo.duration_s)
      manifest["duration_s"] = *photo.duration_s;
    if (photo.platform)
      manifest["platform"] = *photo.platform;
    for (const Photo::Extra& extra : photo.extras) {
      FIXTURE_TRY(upload(phone, extra.bytes));
      manifest["resources"].push_back({{"role", extra.role},
                                       {"sha256", glimmerbox_core::hash::sha256_hex(extra.bytes)},
                                       {"size", extra.bytes.size()},
                                       {"filename", extra.filename},
                                       {"mime", extra.mime}});
    }
    auto stored = send(phone, "PUT", "/v2/assets/" + key, json::dump_compact(manifest));
    if (!stored)
      return std::unexpected(stored.error());
    if ((*stored)["state"] != "stored")
      return std::unexpected(fmt::format("{} wasn't stored: {}", photo.role, stored->dump()));
    if (photo.phone_thumb) {
      const std::string header =
          fmt::format(R"({{"height":{},"modified_at":null,"source_sha256":"{}","width":{}}})",
                      photo.phone_thumb_size.second, glimmerbox_core::hash::sha256_hex(photo.bytes),
                      photo.phone_thumb_size.first);
      for (const std::string_view kind : {"thumb", "preview"}) {
        if (kind == "preview" && !photo.phone_preview)
          continue;
        auto sent = send(phone, "PUT", fmt::format("/v2/assets/{}/derived/{}", key, kind),
                         pack(header, *photo.phone_thumb));
        if (!sent)
          return std::unexpected(sent.error());
      }
      phone_thumbs_.insert(key);
    }
    manifest_["items"][photo.role] = {{"asset_key", key}, {"phone", phone_role}};
    return {};
  }

  // About forty photos over three years: several months, one busy day, every shape.
  std::expected<std::vector<Photo>, std::string> photos() {
    struct Shape {
      int w, h;
    };
    const Shape shapes[] = {{320, 240}, {240, 320}, {300, 300}, {320, 180}, {500, 100}, {100, 400}};
    const char* days[] = {"2024-06-14T09:12:00Z", "2024-12-25T15:40:00Z", "2025-03-08T11:05:00Z",
                          "2025-07-19T18:22:00Z", "2025-08-02T10:00:00Z", "2026-01-01T00:30:00Z",
                          "2026-05-17T13:45:00Z", "2026-09-30T08:15:00Z"};
    std::vector<Photo> out;
    std::uint32_t seed = 1;
    for (const char* day : days) {
      for (int i = 0; i < 3; ++i, ++seed) {
        const Shape shape = shapes[seed % std::size(shapes)];
        auto jpeg = make_jpeg(shape.w, shape.h, seed);
        if (!jpeg)
          return std::unexpected(jpeg.error());
        std::string at(day);
        at[15] = static_cast<char>('0' + i);
        out.push_back({fmt::format("photo_{}", seed), fmt::format("IMG-{}", seed),
                       fmt::format("IMG_{:04}.JPG", seed), "image/jpeg", at,
                       std::pair{shape.w, shape.h}, *std::move(jpeg), std::nullopt});
      }
    }
    // The busy day: enough for several rows, the last one late in the evening west of London.
    for (int i = 0; i < 14; ++i, ++seed) {
      const Shape shape = shapes[seed % std::size(shapes)];
      auto jpeg = make_jpeg(shape.w, shape.h, seed);
      if (!jpeg)
        return std::unexpected(jpeg.error());
      out.push_back({fmt::format("photo_{}", seed), fmt::format("IMG-{}", seed),
                     fmt::format("IMG_{:04}.JPG", seed), "image/jpeg",
                     fmt::format("2026-10-31T{:02}:{:02}:00-05:00", 8 + i % 12, i * 4 % 60),
                     std::pair{shape.w, shape.h}, *std::move(jpeg), std::nullopt});
    }
    out.back().captured_at = "2026-10-31T23:30:00-05:00";
    out.back().role = "late_evening";
    // One without a pixel size; one with an edited version, one with an alternate raw file.
    out[1].pixels.reset();
    out[1].role = "no_pixel_size";
    auto edited = make_jpeg(320, 240, 500);
    if (!edited)
      return std::unexpected(edited.error());
    out[8].role = "with_edit";
    out[8].extras.push_back({"edited", "IMG_E0009.JPG", "image/jpeg", *std::move(edited)});
    out[11].role = "with_alternate";
    out[11].extras.push_back({"alternate", "IMG_0012.DNG", "image/x-adobe-dng",
                              "II*\0 a raw file the PC never decodes"});
    // The items the phones free later: a phone sends its own thumbnail and preview before it
    // frees an item, and the desktop verifies only an item that has both.
    for (const std::size_t i : kFreedPhotos) {
      out[i].phone_thumb = out[i].bytes;
      out[i].phone_thumb_size = *out[i].pixels;
      out[i].phone_preview = true;
    }
    return out;
  }

  // The videos, the Live Photo and the screenshots, each with the phone that takes such things.
  struct Other {
    bool from_sam;
    Photo item;
  };
  std::expected<std::vector<Other>, std::string> others() {
    std::vector<Other> out;
    auto h264 = make_video({}, 320, 180, 201, kVideoSeconds);
    if (!h264)
      return std::unexpected(h264.error());
    Photo video{"video_h264",
                "VID-1",
                "VID_20260612_181500.mp4",
                "video/mp4",
                "2026-06-12T18:15:00Z",
                std::pair{320, 180},
                *std::move(h264),
                std::nullopt};
    video.media_type = "video";
    video.duration_s = kVideoSeconds;
    out.push_back({false, std::move(video)});

    // Chromium can't play HEVC: the viewer says so over the phone's own preview, dimmed. Phones
    // write HEVC under the "hvc1" sample entry.
    auto hevc = make_video({"libx265", "mp4", "hvc1"}, 320, 180, 202, kVideoSeconds);
    if (!hevc)
      return std::unexpected(hevc.error());
    auto hevc_thumb = make_jpeg(320, 180, 202);
    if (!hevc_thumb)
      return std::unexpected(hevc_thumb.error());
    Photo movie{
        "video_hevc",        "VID-2",          "IMG_7100.MP4", "video/mp4", "2026-06-13T10:20:00Z",
        std::pair{320, 180}, *std::move(hevc), *hevc_thumb};
    movie.media_type = "video";
    movie.duration_s = kVideoSeconds;
    movie.phone_thumb_size = {320, 180};
    movie.phone_preview = true;
    out.push_back({true, std::move(movie)});

    auto audio = make_audio_only(kAudioSeconds);
    if (!audio)
      return std::unexpected(audio.error());
    Photo voice{"audio_only",           "VID-3",      "VID_20260614_090000.mp4", "video/mp4",
                "2026-06-14T09:00:00Z", std::nullopt, *std::move(audio),         std::nullopt};
    voice.media_type = "video";
    voice.duration_s = kAudioSeconds;
    out.push_back({false, std::move(voice)});

    // A Live Photo: its still, and its motion as a further file of the live_video role.
    auto still = make_jpeg(320, 240, 203);
    auto motion = make_video({"libx264", "mov"}, 320, 240, 203, kLiveSeconds);
    if (!still || !motion)
      return std::unexpected(!still ? still.error() : motion.error());
    Photo live{"live_photo",           "LIVE-1",
               "IMG_7200.JPG",         "image/jpeg",
               "2026-06-15T12:00:00Z", std::pair{320, 240},
               *std::move(still),      std::nullopt};
    live.media_type = "live_photo";
    live.extras.push_back({"live_video", "IMG_7200.MOV", "video/quicktime", *std::move(motion)});
    out.push_back({true, std::move(live)});

    // Screenshots as each platform marks them: an iOS media subtype, an Android folder.
    auto ios = make_picture(195, 422, 204, true);
    auto android = make_picture(180, 400, 205, true);
    if (!ios || !android)
      return std::unexpected(!ios ? ios.error() : android.error());
    Photo ios_shot{
        "screenshot_ios",    "SHOT-1",        "IMG_7300.PNG", "image/png", "2026-04-02T08:00:00Z",
        std::pair{195, 422}, *std::move(ios), std::nullopt};
    ios_shot.platform =
        json::Json{{"ios", {{"media_subtypes", json::Json::array({"screenshot"})}}}};
    out.push_back({true, std::move(ios_shot)});
    Photo android_shot{"screenshot_android",
                       "SHOT-2",
                       "Screenshot_20260403-091500.png",
                       "image/png",
                       "2026-04-03T09:15:00Z",
                       std::pair{180, 400},
                       *std::move(android),
                       std::nullopt};
    android_shot.platform = json::Json{{"android", {{"relative_path", "Pictures/Screenshots/"}}}};
    out.push_back({false, std::move(android_shot)});

    // Stored with a valid capture time; the invalid one is set afterwards.
    auto undated = make_jpeg(320, 240, 206);
    if (!undated)
      return std::unexpected(undated.error());
    out.push_back({false, Photo{"bad_capture_time", "IMG-OLDCAM", "DSC_0001.JPG", "image/jpeg",
                                "2026-07-04T12:00:00Z", std::pair{320, 240}, *std::move(undated),
                                std::nullopt}});
    return out;
  }

  // Frees the phone's items as a phone frees space: the desktop verifies them first, and once
  // each is verified the phone reports them freed.
  Result free_up(SimulatedPhone& phone, const std::vector<std::string>& roles) {
    json::Json keys = json::Json::array();
    for (const std::string& role : roles) {
      keys.push_back(manifest_["items"][role]["asset_key"].get<std::string>());
      manifest_["freed"].push_back(role);
    }
    const json::Json body = {{"asset_keys", keys}};
    const std::string path =
        "/v2/verifications/" + glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
    auto status = send(phone, "PUT", path, json::dump_compact(body));
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    while (status && (*status)["state"] != "done" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kSettlePoll);
      status = send(phone, "GET", path);
    }
    if (!status)
      return std::unexpected(status.error());
    if ((*status)["state"] != "done")
      return std::unexpected(std::string("the free-up verification never finished"));
    for (const auto& key : keys) {
      if ((*status)["results"][key.get<std::string>()]["result"] != "verified")
        return std::unexpected(fmt::format("an item to free wasn't verified: {}", status->dump()));
    }
    auto freed = send(phone, "POST", "/v2/assets/freed", json::dump_compact(body));
    if (!freed)
      return std::unexpected(freed.error());
    if ((*freed)["recorded"] != keys.size())
      return std::unexpected(fmt::format("freeing recorded {}", freed->dump()));
    return {};
  }

  Result fill() {
    auto sam = pair("Sam’s iPhone", "ios", false);
    if (!sam)
      return std::unexpected(sam.error());
    auto pixel = pair("Pixel 8", "android", false);
    if (!pixel)
      return std::unexpected(pixel.error());
    auto guest = pair("Guest phone", "android", true);
    if (!guest)
      return std::unexpected(guest.error());
    auto removed = pair("Old tablet", "ios", false);
    if (!removed)
      return std::unexpected(removed.error());
    auto tampered = pair("Work phone", "android", false);
    if (!tampered)
      return std::unexpected(tampered.error());
    const auto id_of = [](const SimulatedPhone& phone) {
      return *glimmerbox_core::parse_uuid(phone.device_id());
    };
    FIXTURE_TRY(api(state().rename_device(id_of(*pixel), "Grandma’s phone")));
    FIXTURE_TRY(api(state().rename_device(id_of(*guest), "Guest <b>phone</b>")));
    manifest_["phones"]["sam"] = {{"device_id", sam->device_id()}, {"name", "Sam’s iPhone"}};
    manifest_["phones"]["grandma"] = {
        {"device_id", pixel->device_id()}, {"name", "Grandma’s phone"}, {"own_name", "Pixel 8"}};
    manifest_["phones"]["guest"] = {{"device_id", guest->device_id()},
                                    {"name", "Guest <b>phone</b>"}};
    manifest_["phones"]["removed"] = {{"device_id", removed->device_id()}, {"name", "Old tablet"}};
    manifest_["phones"]["tampered"] = {{"device_id", tampered->device_id()},
                                       {"name", "Work phone"}};

    auto all = photos();
    if (!all)
      return std::unexpected(all.error());
    // Odd photos from Sam, even ones from Grandma's phone; the last three come after the backup.
    const std::size_t before_backup = all->size() - kUploadsAfterBackup;
    for (std::size_t i = 0; i < before_backup; ++i) {
      if (i % 2 == 0) {
        FIXTURE_TRY(store(*sam, "sam", (*all)[i]));
      } else {
        FIXTURE_TRY(store(*pixel, "grandma", (*all)[i]));
      }
    }
    // A HEIC that nothing decodes, named as markup, without a thumbnail; a HEIC with the phone's
    // own thumbnail and no preview.
    Photo undecodable{"heic_undecodable",
                      "HEIC-1",
                      R"(<img src=x onerror="window.__pwned=1">.HEIC)",
                      "image/heic",
                      "2026-08-21T16:00:00Z",
                      std::pair{4032, 3024},
                      std::string("\0\0\0\x18"
                                  "ftypheic not a picture",
                                  26),
                      std::nullopt};
    FIXTURE_TRY(store(*sam, "sam", undecodable));
    auto thumb = make_jpeg(320, 240, 99);
    if (!thumb)
      return std::unexpected(thumb.error());
    Photo heic{"heic_phone_thumb",
               "HEIC-2",
               "IMG_7001.HEIC",
               "image/heic",
               "2026-08-22T09:30:00Z",
               std::pair{4032, 3024},
               std::string("\0\0\0\x18"
                           "ftypheic another one",
                           24),
               *thumb};
    FIXTURE_TRY(store(*sam, "sam", heic));
    // The removed phone's one photo stays in the library.
    auto old = make_jpeg(320, 240, 77);
    if (!old)
      return std::unexpected(old.error());
    FIXTURE_TRY(store(*removed, "removed",
                      Photo{"from_removed_phone", "OLD-1", "IMG_0900.JPG", "image/jpeg",
                            "2024-06-15T10:00:00Z", std::pair{320, 240}, *old, std::nullopt}));
    auto more = others();
    if (!more)
      return std::unexpected(more.error());
    for (const Other& other : *more) {
      if (other.from_sam) {
        FIXTURE_TRY(store(*sam, "sam", other.item));
      } else {
        FIXTURE_TRY(store(*pixel, "grandma", other.item));
      }
    }
    FIXTURE_TRY(sql(
        fmt::format("UPDATE assets SET captured_at = '{}' WHERE asset_key = '{}'", kBadCaptureTime,
                    manifest_["items"]["bad_capture_time"]["asset_key"].get<std::string>())));
    // Freed: one in an album, one later removed, one from each phone.
    manifest_["freed"] = json::OrderedJson::array();
    FIXTURE_TRY(free_up(*sam, {"photo_13", "photo_7"}));
    FIXTURE_TRY(free_up(*pixel, {"photo_20"}));
    manifest_["roles"]["from_2025"] = "photo_10";

    FIXTURE_TRY(albums(*all, *sam));
    if (auto revoked = api(state().revoke_device(id_of(*removed))); !revoked)
      return std::unexpected(revoked.error());

    // The tampered phone: its row no longer matches its MAC.
    FIXTURE_TRY(sql(fmt::format("UPDATE devices SET platform = 'tampered' WHERE device_id = '{}'",
                                tampered->device_id())));
    auto backup = api(state().back_up_index_now());
    if (!backup)
      return std::unexpected(backup.error());
    manifest_["backup"] = backup->name;
    for (std::size_t i = before_backup; i < all->size(); ++i)
      FIXTURE_TRY(store(*sam, "sam", (*all)[i]));
    // Past the previews' wait, for the next run's worker.
    return sql(
        fmt::format("UPDATE assets SET stored_at = strftime('%Y-%m-%dT%H:%M:%SZ', stored_at, '{}')",
                    kStoredLongAgo));
  }

  Result albums(const std::vector<Photo>& all, SimulatedPhone& phone) {
    const auto key = [&](std::size_t i) -> std::string {
      return manifest_["items"][all[i].role]["asset_key"].get<std::string>();
    };
    const auto make =
        [&](const std::string& role, const std::string& name,
            const std::vector<std::string>& keys) -> std::expected<std::string, std::string> {
      auto id = api(state().create_album(name));
      if (!id)
        return std::unexpected(id.error());
      if (!keys.empty()) {
        auto added = api(state().add_to_album(*id, keys));
        if (!added)
          return std::unexpected(added.error());
      }
      manifest_["albums"][role] = {{"album_id", *id}, {"name", name}, {"items", keys.size()}};
      return *id;
    };
    std::vector<std::string> summer;
    for (std::size_t i = 9; i < 17; ++i)
      summer.push_back(key(i));
    auto summer_id = make("summer", "Summer at the lake", summer);
    if (!summer_id)
      return std::unexpected(summer_id.error());
    FIXTURE_TRY(api(state().set_album_cover(*summer_id, summer[2])));
    manifest_["albums"]["summer"]["cover"] = summer[2];
    if (auto made = make("birthdays", "Birthdays", {key(3), key(4), key(5)}); !made)
      return std::unexpected(made.error());
    if (auto made = make("empty", "Ideas for next year", {}); !made)
      return std::unexpected(made.error());
    if (auto made = make("markup", "<b>Holiday</b> & “friends”", {key(20), key(21)}); !made)
      return std::unexpected(made.error());
    // An album whose items are all removed.
    const std::vector<std::string> gone = {key(6), key(7)};
    if (auto made = make("all_removed", "The old car", gone); !made)
      return std::unexpected(made.error());
    auto removed = api(state().remove_items(gone));
    if (!removed)
      return std::unexpected(removed.error());
    manifest_["removed"] = gone;
    // Favorites comes from a phone's album edit, as a phone's heart does.
    const json::Json add = {{"add", {key(0), key(10), key(22)}}};
    auto favourites = send(phone, "POST",
                           fmt::format("/v2/library/albums/{}/items", server::browse::kFavoritesId),
                           json::dump_compact(add));
    if (!favourites)
      return std::unexpected(favourites.error());
    manifest_["albums"]["favorites"] = {{"album_id", server::browse::kFavoritesId},
                                        {"name", server::browse::kFavoritesName},
                                        {"items", 3}};
    return {};
  }

  Result sql(const std::string& statement) {
    auto guard = server::lock_store(state());
    if (!guard)
      return std::unexpected(guard.error().message());
    auto ran = server::store_of(*guard).conn().execute(statement);
    if (!ran)
      return std::unexpected(ran.error().message);
    return {};
  }

  // Every stored item that came without the phone's own thumbnail gets a preview made, or counts
  // as one that couldn't be.
  Result wait_for_previews() {
    auto page = api(state().timeline(0));
    if (!page)
      return std::unexpected(page.error());
    std::uint64_t expected = 0;
    for (const server::browse::TimelineItem& item : page->items)
      expected += phone_thumbs_.contains(item.asset_key) ? 0 : 1;
    const auto until = std::chrono::steady_clock::now() + kSettleLimit;
    while (std::chrono::steady_clock::now() < until) {
      auto counts = api(state().pc_preview_counts());
      if (!counts)
        return std::unexpected(counts.error());
      manifest_["pc_previews"] = {{"made", counts->made}, {"couldnt", counts->couldnt}};
      if (counts->made + counts->couldnt >= expected)
        return {};
      std::this_thread::sleep_for(kSettlePoll);
    }
    return std::unexpected(std::string("the previews worker never finished"));
  }

  Result count() {
    auto page = api(state().timeline(0));
    if (!page)
      return std::unexpected(page.error());
    // As the timeline's kinds count them: a screenshot is no photo, whatever its media type.
    std::uint64_t photos = 0, videos = 0, live_photos = 0, screenshots = 0, freed = 0;
    for (const server::browse::TimelineItem& item : page->items) {
      photos += item.media_type == "photo" && !item.screenshot ? 1 : 0;
      videos += item.media_type == "video" ? 1 : 0;
      live_photos += item.media_type == "live_photo" ? 1 : 0;
      screenshots += item.screenshot ? 1 : 0;
      freed += item.freed ? 1 : 0;
    }
    manifest_["counts"]["items"] = page->items.size();
    auto devices = api(state().devices());
    if (!devices)
      return std::unexpected(devices.error());
    std::uint64_t kept = 0;
    for (const auto& row : *devices)
      kept += row.revoked_at ? 0 : 1;
    manifest_["counts"]["phones_to_pair"] = kept;
    manifest_["counts"]["phones_shown"] = kept;
    manifest_["counts"]["photos"] = photos;
    manifest_["counts"]["videos"] = videos;
    manifest_["counts"]["live_photos"] = live_photos;
    manifest_["counts"]["screenshots"] = screenshots;
    // Freed items still in the library (a removed one is no longer counted).
    manifest_["counts"]["freed"] = freed;
    return {};
  }

  fs::path root_;
  std::optional<server::ServerState> state_;
  std::uint16_t port_ = 0;
  // The items that came with the phone's own thumbnail: the previews worker leaves them alone.
  std::set<std::string> phone_thumbs_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> library;
  std::string scenario;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--library")
      library = argv[i + 1];
    else if (arg == "--scenario")
      scenario = argv[i + 1];
  }
  if (!library || (scenario != "family" && scenario != "empty")) {
    std::fputs("usage: gx-fixture --library DIR --scenario family|empty\n", stderr);
    return 2;
  }
  if (auto started = server::pc_media::start_media_libraries(argv[0]); !started) {
    std::fprintf(stderr, "gx-fixture: %s\n", started.error().c_str());
    return 1;
  }
  std::error_code ignored;
  fs::create_directories(*library, ignored);
  const fs::path root = fs::absolute(*library);
  json::OrderedJson manifest;
  if (scenario == "empty") {
    host::ServerHostOptions options;
    options.port = 0;
    auto started = host::start_server(root, true, options);
    if (!started) {
      std::fprintf(stderr, "gx-fixture: %s\n", started.error().c_str());
      return 1;
    }
    manifest["root"] = root.string();
    manifest["library_id"] = glimmerbox_core::uuid_text(started->info().state.library_id);
    manifest["counts"] = {{"items", 0},  {"phones_to_pair", 0}, {"phones_shown", 0}, {"photos", 0},
                          {"videos", 0}, {"live_photos", 0},    {"screenshots", 0},  {"freed", 0}};
    started->stop();
  } else {
    Family family(root);
    if (auto made = family.make(); !made) {
      std::fprintf(stderr, "gx-fixture: %s\n", made.error().c_str());
      return 1;
    }
    manifest["root"] = root.string();
    manifest.update(family.manifest_);
  }
  std::puts(manifest.dump(2).c_str());
  return 0;
}
