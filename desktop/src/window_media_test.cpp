// The window's media in the real web view: the scheme's answers as a page's fetch sees them,
// thumbnails by both ways, an H.264 video that plays and seeks through the media listener, a
// file body whose read fails midway, and a library file recorded as a web page that never runs
// as one.

#include "desktop/src/window_media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.h"
#include "core/src/server/pc_media/test_media.h"
#include "desktop/src/app_state.h"
#include "desktop/src/commands/commands.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/desktop/in_process_web_view.h"
#include "tests/support/desktop/view_library.h"

namespace glimmerbox_desktop::window {
namespace {

namespace store = glimmerbox_core::server::store;
using glimmerbox_test::InProcessWebView;

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=utf-8></head><body></body></html>";
const embedded::EmbeddedFile kFiles[] = {{"index.html", kPage}};

// A few seconds of H.264 in MP4 from the test video maker, with its index (moov) at the front as
// phones write it: frames of the marked picture that brighten a step each.
std::expected<void, std::string> write_clip(const std::filesystem::path& path,
                                            bool index_first = true) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  constexpr int kFrames = 75;
  std::vector<glimmerbox_test::media::Picture> frames;
  for (int n = 0; n < kFrames; ++n) {
    glimmerbox_test::media::Picture frame = glimmerbox_test::media::marked_picture(kWidth, kHeight);
    for (std::uint8_t& value : frame.rgb) {
      value = static_cast<std::uint8_t>(std::min(255, value + n));
    }
    frames.push_back(std::move(frame));
  }
  return glimmerbox_test::media::write_h264_mp4(path, kWidth, kHeight, frames, std::nullopt, 0,
                                                index_first);
}

// Pads an MP4 to `size` bytes with a trailing "free" box whose bytes are a hole in the file.
void pad_with_free_box(const std::filesystem::path& path, std::uint64_t size) {
  const std::uint64_t start = std::filesystem::file_size(path);
  const std::uint64_t box = size - start;
  std::string head(4, '\0');
  for (int i = 0; i < 4; ++i)
    head[i] = static_cast<char>((box >> (24 - 8 * i)) & 0xff);
  head += "free";
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  std::filesystem::resize_file(path, size);
}

// Puts a free box of holes before the file's trailing index (moov), so that the file reaches
// `size` and the player must ask for a range far into it to find the index.
void hole_before_index(const std::filesystem::path& path, std::uint64_t size) {
  const std::string bytes = glimmerbox_test::read_file(path);
  const std::size_t moov = bytes.rfind("moov") - 4;
  const std::string index = bytes.substr(moov);
  const std::uint64_t box = size - bytes.size();
  std::string head(4, '\0');
  for (int i = 0; i < 4; ++i)
    head[i] = static_cast<char>((box >> (24 - 8 * i)) & 0xff);
  head += "free";
  std::filesystem::resize_file(path, moov);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(moov));
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.seekp(static_cast<std::streamoff>(moov + box));
  out.write(index.data(), static_cast<std::streamsize>(index.size()));
}

// The whole body of an answer, a file body read to its end.
std::string body_of(const media::MediaAnswer& answer) {
  if (const auto* text = std::get_if<std::string>(&answer.body)) {
    return *text;
  }
  const media::FileBody& file = std::get<media::FileBody>(answer.body);
  std::string out;
  std::vector<char> piece(media::kStreamPieceBytes);
  while (auto read = media::read_body_piece(file, out.size(), piece)) {
    if (*read == 0)
      break;
    out.append(piece.data(), *read);
  }
  return out;
}

// A web view of the test's own in a window of its own: the media ways installed as the window
// installs them, and nothing else of the window (no page scheme, no bridge, no refusal of
// navigations).
class OwnView {
 public:
  // The media ways answer from `app`.
  explicit OwnView(host::App& app) {
    glimmerbox_test::init_gtk_for_test();
    context_ = webkit_web_context_new_ephemeral();
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    install_window_media(app, context_, view_);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         *static_cast<bool*>(data) = true;
                     }),
                     &loaded_);
  }
  ~OwnView() {
    g_signal_handlers_disconnect_by_data(view_, &loaded_);
    gtk_widget_destroy(window_);
    g_object_unref(context_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  OwnView(const OwnView&) = delete;
  OwnView& operator=(const OwnView&) = delete;

  void load_uri(const std::string& uri) {
    loaded_ = false;
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(wait_until([&] { return loaded_; })) << "didn't load " << uri;
  }
  // The markup as a page whose address (and so origin) is `base`.
  void load_html(const std::string& html, const std::string& base) {
    loaded_ = false;
    webkit_web_view_load_html(view_, html.c_str(), base.c_str());
    ASSERT_TRUE(wait_until([&] { return loaded_; })) << "didn't load the page at " << base;
  }

  // Runs `body` as an async function's body; its result as JSON, or "" after a failure.
  std::string run(const std::string& body) {
    const auto outcome =
        glimmerbox_test::run_async_script(view_, body, InProcessWebView::kWaitLimit);
    if (!outcome) {
      ADD_FAILURE() << "the script didn't finish";
      return "";
    }
    if (outcome->error) {
      ADD_FAILURE() << "the script failed: " << *outcome->error;
      return "";
    }
    return outcome->json;
  }

 private:
  static bool wait_until(const std::function<bool()>& done) {
    return glimmerbox_test::run_main_loop_until(done, InProcessWebView::kWaitLimit);
  }

  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

// Each test's views answer their media from its own harness's application handle, which serves
// the test's library, so that the tests pass alike each in its own process or all in one.
class WindowMediaTest : public ::testing::Test {
 protected:
  InProcessWebView& view() {
    if (!view_) {
      view_.emplace(
          kFiles,
          [this](std::string name, std::optional<nlohmann::json> args,
                 bridge::Responder responder) {
            commands::invoke_from_page(harness_.app(), std::move(name), std::move(args),
                                       std::move(responder));
          },
          "index.html", std::nullopt, &harness_.app());
    }
    return *view_;
  }

  glimmerbox_test::CommandHarness harness_;
  glimmerbox_test::ViewLibrary library_{harness_};
  std::optional<InProcessWebView> view_;
};

TEST_F(WindowMediaTest, TheTimelinesThumbnailsLoadByBothWays) {
  for (const char* id : {"one", "two", "three"}) {
    const std::string key = library_.store_simple(id, id, fmt::format("{}.jpg", id));
    library_.add_derived(key, "thumb");
  }
  const std::string result = view().run(R"(
    const page = await glimmerbox.invoke('timeline', {since: 0});
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(-1);
      img.src = src;
    });
    const widths = [];
    for (const item of page.items) {
      const path = 'thumb/' + item.asset_key + '?v=' + item.thumb;
      widths.push(await load('glimmerbox://localhost/' + path));
      widths.push(await load('http://glimmerbox.localhost/' + path));
    }
    return [page.items.length, widths];
  )");
  EXPECT_EQ(result, "[3,[8,8,8,8,8,8]]");
}

// What the page's video did: loadedmetadata, then a seek to the middle and one near the end.
std::string play_and_seek(InProcessWebView& view, const std::string& address) {
  return view.run(fmt::format(R"(
    const video = document.createElement('video');
    video.muted = true;
    document.body.appendChild(video);
    const once = (name) => new Promise((resolve) => {{
      const done = (what) => {{ video.onerror = null; resolve(what); }};
      video.addEventListener(name, () => done(name), {{once: true}});
      video.onerror = () => done('error ' + (video.error && video.error.code));
    }});
    const metadata = once('loadedmetadata');
    video.src = '{}';
    const steps = [await metadata];
    if (steps[0] !== 'loadedmetadata') return steps;
    for (const at of [video.duration / 2, video.duration - 0.2]) {{
      const seeked = once('seeked');
      video.currentTime = at;
      steps.push(await seeked);
    }}
    video.remove();
    return steps;
  )",
                              address));
}

TEST_F(WindowMediaTest, AnH264VideoPlaysAndSeeksThroughTheListenerEvenPastTheOldWholeFileLimit) {
  glimmerbox_test::TempDir dir;
  const std::filesystem::path video = dir / "clip.mp4";
  const auto written = write_clip(video);
  ASSERT_TRUE(written) << written.error();
  const std::string clip = glimmerbox_test::read_file(video);
  ASSERT_LT(clip.find("moov"), clip.find("mdat")) << "the index isn't at the front";
  glimmerbox_test::ItemSpec wanted;
  wanted.local_id = "clip";
  wanted.media_type = store::MediaType::Video;
  wanted.files = {{store::ResourceRole::Original, clip, "clip.mp4", "video/mp4"}};
  const std::string key = library_.store_item(wanted);
  wanted.local_id = "padded";
  wanted.files[0].filename = "padded.mp4";
  wanted.files[0].content += std::string(1, '\0');  // another blob, padded on disk below
  const std::string padded = library_.store_item(wanted);
  // Past 256 MiB with a trailing free box that is a hole in the file: a state no upload here
  // could make in reasonable time.
  constexpr std::uint64_t kPaddedSize = 268'435'456 + 4096;
  const std::filesystem::path padded_path = library_.file_path(padded);
  std::filesystem::resize_file(padded_path, std::filesystem::file_size(video));
  pad_with_free_box(padded_path, kPaddedSize);

  // The index at the end, behind a hole past 256 MiB, as a camera that doesn't move its index
  // writes it: the player has to go on by ranges to find it.
  const std::filesystem::path trailing_video = dir / "trailing.mp4";
  const auto trailing_written = write_clip(trailing_video, /*index_first=*/false);
  ASSERT_TRUE(trailing_written) << trailing_written.error();
  wanted.local_id = "trailing";
  wanted.files[0].filename = "trailing.mp4";
  wanted.files[0].content = glimmerbox_test::read_file(trailing_video);
  const std::string trailing = library_.store_item(wanted);
  hole_before_index(library_.file_path(trailing), kPaddedSize);

  InProcessWebView& page = view();
  media::MediaListener* listener = window_media_listener(harness_.app());
  ASSERT_NE(listener, nullptr);
  struct Case {
    const char* name;
    std::string key;
    std::uint64_t size;
    bool needs_ranges = false;
  };
  for (const Case& played :
       {Case{"as made", key, std::filesystem::file_size(video)},
        Case{"padded past 256 MiB", padded, kPaddedSize},
        Case{"index at the end past 256 MiB", trailing, kPaddedSize, /*needs_ranges=*/true}}) {
    SCOPED_TRACE(played.name);
    std::mutex mutex;
    std::vector<media::ListenerEvent> events;
    listener->observe([&](const media::ListenerEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    });
    const std::string steps =
        play_and_seek(page, fmt::format("http://glimmerbox.localhost/file/{}/0", played.key));
    listener->observe({});
    EXPECT_EQ(steps, R"(["loadedmetadata","seeked","seeked"])");
    std::lock_guard lock(mutex);
    std::vector<media::ListenerEvent> answered;
    for (const auto& event : events) {
      if (event.status != 407)
        answered.push_back(event);
    }
    ASSERT_FALSE(answered.empty());
    // The player opens with a request without Range, answered whole as a file body ...
    EXPECT_EQ(answered.front().range, std::nullopt);
    EXPECT_EQ(answered.front().status, 200);
    EXPECT_TRUE(answered.front().file_body);
    EXPECT_EQ(answered.front().content_range, std::nullopt);
    // ... then asks for ranges, each answered 206 with its place in the whole.
    for (std::size_t i = 1; i < answered.size(); ++i) {
      SCOPED_TRACE(answered[i].range.value_or("(no Range)"));
      EXPECT_THAT(answered[i].range, ::testing::Optional(::testing::StartsWith("bytes=")));
      EXPECT_EQ(answered[i].status, 206);
      EXPECT_FALSE(answered[i].file_body);
      EXPECT_THAT(answered[i].content_range,
                  ::testing::Optional(
                      ::testing::MatchesRegex(fmt::format("bytes [0-9]+-[0-9]+/{}", played.size))));
    }
    // Whether the player goes on by ranges with its index at the front depends on how far its
    // first answer got when it seeked; with the index behind the hole it must.
    if (played.needs_ranges) {
      EXPECT_GE(answered.size(), 2u) << "the player asked for no range";
    }
  }
}

TEST_F(WindowMediaTest, TheSchemeAnswersAPagesFetchAsTheMediaFunctionDoes) {
  const std::string key = library_.store_simple("clip", std::string(3000, 'c'), "clip.mov");
  library_.add_derived(key, "thumb");
  std::string content;
  for (int i = 0; i < 3000; ++i)
    content += static_cast<char>(i * 7);
  const std::string bytes_key = library_.store_simple("bytes", content, "bytes.jpg");
  struct Row {
    std::string path;
    std::optional<std::string> range;
  };
  const std::vector<Row> rows = {
      {"thumb/" + key, std::nullopt},
      {"file/" + bytes_key + "/0", std::nullopt},
      {"file/" + bytes_key + "/0", "bytes=0-0"},
      {"file/" + bytes_key + "/0", "bytes=1000-1999"},
      {"file/" + bytes_key + "/0", "bytes=-10"},
      {"file/" + bytes_key + "/0", "bytes=5000-"},
      {"file/" + bytes_key + "/7", std::nullopt},
      {"thumb/a-b", std::nullopt},
  };
  OwnView own(harness_.app());
  own.load_html("<!doctype html><title>media</title>", "glimmerbox://localhost/");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.range.value_or("(no Range)"));
    const media::MediaAnswer expected =
        media::window_protocol(harness_.app(), {"/" + row.path, row.range});
    // Headers as the page sees them: names in lower case, in the page's own (sorted) order.
    nlohmann::json headers = nlohmann::json::array();
    std::vector<std::pair<std::string, std::string>> sorted;
    for (const auto& [name, value] : expected.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      sorted.emplace_back(lower, value);
    }
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [name, value] : sorted)
      headers.push_back({name, value});
    const nlohmann::json wanted = {{"status", expected.status},
                                   {"headers", headers},
                                   {"body", media::base64(body_of(expected))}};
    const std::string got = own.run(fmt::format(
        R"(
      const headers = {};
      const answer = await fetch('{}', {{headers}});
      const bytes = new Uint8Array(await answer.arrayBuffer());
      let text = '';
      for (const b of bytes) text += String.fromCharCode(b);
      return {{status: answer.status, headers: [...answer.headers], body: btoa(text)}};
    )",
        row.range ? nlohmann::json({{"Range", *row.range}}).dump() : std::string("{}"), row.path));
    EXPECT_EQ(got.empty() ? nlohmann::json() : nlohmann::json::parse(got), wanted);
  }
}

TEST_F(WindowMediaTest, AFileBodyWhoseReadFailsMidwayEndsInAnErrorWithOneWarning) {
  glimmerbox_test::TempDir dir;
  const std::filesystem::path path = dir / "v.mp4";
  glimmerbox_test::write_file(path, std::string(3 * media::kStreamPieceBytes, 'v'));
  media::MediaAnswer answer =
      media::serve_window_file({path, std::nullopt}, std::nullopt, media::kCacheHour);
  ASSERT_TRUE(answer.has_file_body());
  GInputStream* stream = file_body_stream(std::get<media::FileBody>(std::move(answer.body)));
  std::vector<char> piece(media::kStreamPieceBytes);
  gsize got = 0;
  ASSERT_TRUE(g_input_stream_read_all(stream, piece.data(), piece.size(), &got, nullptr, nullptr));
  EXPECT_EQ(got, media::kStreamPieceBytes);
  // The file shrinks while the view reads it: the rest is an error, never an early end.
  std::filesystem::resize_file(path, media::kStreamPieceBytes + 10);
  glimmerbox_core::log::Capture log;
  std::vector<std::string> errors;
  for (int attempt = 0; attempt < 2; ++attempt) {
    GError* error = nullptr;
    EXPECT_EQ(g_input_stream_read(stream, piece.data(), piece.size(), nullptr, &error), -1);
    errors.emplace_back(error != nullptr ? error->message : "no error");
    g_clear_error(&error);
  }
  EXPECT_EQ(errors, std::vector<std::string>(2, std::string(media::kEndedEarly)));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], fmt::format("WARN glimmerbox_desktop::media: couldn't read a library file "
                                  "for the window path={} error=\"{}\"",
                                  path.string(), media::kEndedEarly));
  g_object_unref(stream);

  // In the view: a stored file that can be opened and sized but not read (a folder in its
  // place) is answered 200, and the page's load fails instead of passing as a whole body.
  const std::string key = library_.store_simple("gone", "gone", "gone.jpg");
  const std::filesystem::path stored = library_.file_path(key);
  std::filesystem::remove(stored);
  std::filesystem::create_directory(stored);
  glimmerbox_test::write_file(stored / "a", "a");
  ASSERT_EQ(media::window_protocol(harness_.app(), {"/file/" + key + "/0", {}}).status, 200);
  OwnView own(harness_.app());
  own.load_html("<!doctype html><title>media</title>", "glimmerbox://localhost/");
  glimmerbox_core::log::Capture view_log;
  const std::string read = own.run(fmt::format(R"(
    try {{
      const answer = await fetch('file/{}/0');
      const bytes = await answer.arrayBuffer();
      return ['whole', answer.status, bytes.byteLength];
    }} catch (e) {{
      return ['failed', String(e)];
    }}
  )",
                                               key));
  EXPECT_THAT(read, ::testing::StartsWith(R"(["failed",)"));
  const auto view_lines = view_log.lines();
  ASSERT_EQ(view_lines.size(), 1u) << ::testing::PrintToString(view_lines);
  EXPECT_THAT(view_lines[0], ::testing::StartsWith("WARN glimmerbox_desktop::media: couldn't read "
                                                   "a library file for the window path="));
  EXPECT_THAT(view_lines[0], ::testing::HasSubstr(stored.filename().string()));
}

// A view of the test's own, with the media ways and nothing else: no refusal of navigations.
TEST_F(WindowMediaTest, AFileRecordedAsAWebPageNeverRunsItsScript) {
  const std::string key = library_.store_simple(
      "page", "<html><body><script>window.__pwned = 1;</script>hello</body></html>", "page.html",
      std::nullopt, "text/html");
  OwnView own(harness_.app());
  for (const std::string base : {"glimmerbox://localhost/", "http://glimmerbox.localhost/"}) {
    SCOPED_TRACE(base);
    own.load_uri(base + "file/" + key + "/0");
    EXPECT_EQ(own.run("return String(typeof window.__pwned);"), "\"undefined\"");
  }
}

}  // namespace
}  // namespace glimmerbox_desktop::window
