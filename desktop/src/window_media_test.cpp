// The window's media in the real web view: thumbnails by both ways, a video that plays and seeks
// through the media listener, and a library file recorded as a web page that never runs as one.

#include "desktop/src/window_media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// The web view's player decodes H.264 only with the libav plugin.
bool web_view_decodes_h264() {
  for (const char* folder : {"/usr/lib/x86_64-linux-gnu/gstreamer-1.0", "/usr/lib/gstreamer-1.0"}) {
    for (const char* plugin : {"libgstlibav.so", "libgstopenh264.so"}) {
      if (std::filesystem::exists(std::filesystem::path(folder) / plugin)) {
        return true;
      }
    }
  }
  return false;
}

// A short MP4 of one colour with its index (moov) at the front, as phones write them, in the
// codec given ("libx264", or "libvpx-vp9" where the web view can't decode H.264).
std::expected<void, std::string> write_front_indexed_mp4(const std::filesystem::path& path,
                                                         const char* codec_name, int frames) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
  if (codec == nullptr) {
    return std::unexpected(fmt::format("no {} encoder", codec_name));
  }
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str()) < 0) {
    return std::unexpected("no MP4 muxer");
  }
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->width = kWidth;
  encoder->height = kHeight;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = AVRational{1, 25};
  encoder->framerate = AVRational{25, 1};
  encoder->gop_size = 5;
  encoder->thread_count = 1;
  encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
  av_opt_set(encoder->priv_data, "deadline", "realtime", 0);
  std::string failure;
  AVStream* stream = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);
  if (avcodec_open2(encoder, codec, nullptr) < 0) {
    failure = "couldn't open the encoder";
  } else {
    stream = avformat_new_stream(format, nullptr);
    stream->time_base = encoder->time_base;
    avcodec_parameters_from_context(stream->codecpar, encoder);
    if (avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(format, &options) < 0) {
      failure = "couldn't start the file";
    }
  }
  av_dict_free(&options);
  if (failure.empty()) {
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    frame->format = encoder->pix_fmt;
    frame->width = kWidth;
    frame->height = kHeight;
    av_frame_get_buffer(frame, 0);
    const auto drain = [&] {
      while (avcodec_receive_packet(encoder, packet) == 0) {
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        av_interleaved_write_frame(format, packet);
      }
    };
    for (int n = 0; n < frames; ++n) {
      av_frame_make_writable(frame);
      for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? kHeight : kHeight / 2;
        for (int y = 0; y < rows; ++y) {
          std::memset(frame->data[plane] + y * frame->linesize[plane],
                      plane == 0 ? 40 + 2 * n : 128, frame->linesize[plane]);
        }
      }
      frame->pts = n;
      avcodec_send_frame(encoder, frame);
      drain();
    }
    avcodec_send_frame(encoder, nullptr);
    drain();
    if (av_write_trailer(format) != 0) {
      failure = "couldn't finish the file";
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
  avcodec_free_context(&encoder);
  if (format->pb != nullptr) {
    avio_closep(&format->pb);
  }
  avformat_free_context(format);
  if (!failure.empty()) {
    return std::unexpected(failure);
  }
  return {};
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

class WindowMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view's media answer from the process's application handle: it serves the harness's
    // library.
    glimmerbox_test::test_app().state().manage(host::app_state(harness_.app()));
    ASSERT_EQ(host::app_state(glimmerbox_test::test_app()), host::app_state(harness_.app()));
  }

  InProcessWebView& view() {
    if (!view_) {
      view_.emplace(kFiles, [this](std::string name, std::optional<nlohmann::json> args,
                                   bridge::Responder responder) {
        commands::invoke_from_page(harness_.app(), std::move(name), std::move(args),
                                   std::move(responder));
      });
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

TEST_F(WindowMediaTest, AVideoPlaysAndSeeksThroughTheListenerEvenPastTheOldWholeFileLimit) {
  // Where the web view can't decode H.264 the same player is driven with VP9 in MP4.
  const char* codec = web_view_decodes_h264() ? "libx264" : "libvpx-vp9";
  glimmerbox_test::TempDir dir;
  const std::filesystem::path video = dir / "clip.mp4";
  const auto written = write_front_indexed_mp4(video, codec, 75);
  ASSERT_TRUE(written) << written.error();
  glimmerbox_test::ItemSpec wanted;
  wanted.local_id = "clip";
  wanted.media_type = store::MediaType::Video;
  wanted.files = {
      {store::ResourceRole::Original, glimmerbox_test::read_file(video), "clip.mp4", "video/mp4"}};
  const std::string key = library_.store_item(wanted);
  wanted.local_id = "padded";
  wanted.files[0].filename = "padded.mp4";
  wanted.files[0].content += std::string(1, '\0');  // another blob, padded on disk below
  const std::string padded = library_.store_item(wanted);
  // Past 256 MiB with a trailing free box that is a hole in the file: a state no upload here
  // could make in reasonable time.
  const std::filesystem::path padded_path = library_.file_path(padded);
  std::filesystem::resize_file(padded_path, std::filesystem::file_size(video));
  pad_with_free_box(padded_path, 268'435'456 + 4096);

  InProcessWebView& page = view();
  media::MediaListener* listener = window_media_listener(glimmerbox_test::test_app());
  ASSERT_NE(listener, nullptr);
  for (const std::string& item : {key, padded}) {
    SCOPED_TRACE(item == key ? "as made" : "padded past 256 MiB");
    std::mutex mutex;
    std::vector<media::ListenerEvent> events;
    listener->observe([&](const media::ListenerEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    });
    const std::string played =
        play_and_seek(page, fmt::format("http://glimmerbox.localhost/file/{}/0", item));
    listener->observe({});
    EXPECT_EQ(played, R"(["loadedmetadata","seeked","seeked"])");
    std::lock_guard lock(mutex);
    std::vector<media::ListenerEvent> answered;
    for (const auto& event : events) {
      if (event.status != 407)
        answered.push_back(event);
    }
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.front().range, std::nullopt);
    EXPECT_EQ(answered.front().status, 200);
    EXPECT_TRUE(answered.front().file_body);
    // Whether the player then asks for ranges depends on how much it has buffered from the
    // first answer; the ranges themselves are the listener test's.
  }
}

// A view of the test's own, with the media ways and nothing else: no refusal of navigations.
TEST_F(WindowMediaTest, AFileRecordedAsAWebPageNeverRunsItsScript) {
  const std::string key = library_.store_simple(
      "page", "<html><body><script>window.__pwned = 1;</script>hello</body></html>", "page.html",
      std::nullopt, "text/html");
  glimmerbox_test::init_gtk_for_test();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* window = gtk_offscreen_window_new();
  auto* web_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
  gtk_widget_show_all(window);
  install_window_media(glimmerbox_test::test_app(), context, web_view);
  for (const std::string base : {"glimmerbox://localhost/", "http://glimmerbox.localhost/"}) {
    SCOPED_TRACE(base);
    bool done = false;
    const gulong handler =
        g_signal_connect(web_view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                           if (event == WEBKIT_LOAD_FINISHED)
                             *static_cast<bool*>(data) = true;
                         }),
                         &done);
    webkit_web_view_load_uri(web_view, (base + "file/" + key + "/0").c_str());
    const auto deadline = std::chrono::steady_clock::now() + InProcessWebView::kWaitLimit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    g_signal_handler_disconnect(web_view, handler);
    ASSERT_TRUE(done);
    std::optional<std::string> seen;
    webkit_web_view_evaluate_javascript(
        web_view, "String(typeof window.__pwned)", -1, nullptr, nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          auto* out = static_cast<std::optional<std::string>*>(data);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            *out = text;
            g_free(text);
            g_object_unref(value);
          } else {
            *out = "no result";
          }
        },
        &seen);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_EQ(seen, "undefined");
  }
  gtk_widget_destroy(window);
  g_object_unref(context);
}

}  // namespace
}  // namespace glimmerbox_desktop::window
