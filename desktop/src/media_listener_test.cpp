// The media listener over real HTTP on loopback: it answers as the media function does, and only
// with this run's credential, only absolute-form targets on the media host, only GET and HEAD.

#include "desktop/src/media_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/server/http/runtime.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/desktop/view_library.h"
#include "tests/support/http_client.h"

namespace glimmerbox_desktop::media {
namespace {

using glimmerbox_test::HttpClient;
using glimmerbox_test::HttpHeaders;
using glimmerbox_test::HttpRequest;
using glimmerbox_test::HttpResponse;

// Gives the body as one string, whichever of its two forms the answer holds, so that it can be
// compared with what came over HTTP.
std::string whole_body(const MediaAnswer& answer) {
  if (const auto* text = std::get_if<std::string>(&answer.body)) {
    return *text;
  }
  const FileBody& file = std::get<FileBody>(answer.body);
  std::string out;
  std::vector<char> piece(kStreamPieceBytes);
  // out.size() is both the count read so far and the next offset. A failed read ends the loop just
  // as the end of the file does, so it shows up as a body that is too short when the caller
  // compares.
  while (auto read = read_body_piece(file, out.size(), piece)) {
    if (*read == 0)
      break;
    out.append(piece.data(), *read);
  }
  return out;
}

// Runs a listener on its own runtime over a library with one 3000-byte video and its thumbnail.
// The callbacks can run on the runtime's threads while the test's thread waits for an answer, so
// what they write is atomic or guarded by mutex_.
class MediaListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = view_.store_simple("clip", std::string(3000, 'c'), "clip.mov");
    thumb_ = view_.add_derived(key_, "thumb");
    auto started = MediaListener::start(
        runtime_,
        [this](const MediaRequest& request) {
          // Counts each call of the media function, so that a test can show a request was refused
          // before any lookup.
          ++lookups_;
          return window_protocol(harness_.app(), request);
        },
        [this](const ListenerEvent& event) {
          std::lock_guard lock(mutex_);
          events_.push_back(event);
        });
    ASSERT_TRUE(started) << started.error();
    listener_ = *std::move(started);
  }
  void TearDown() override {
    // The callbacks hold `this`, and mutex_ and events_ are declared after runtime_, so they are
    // destroyed before it. Both stops come here, while every member is still alive.
    listener_->stop();
    runtime_.stop();
  }

  // Builds a request in absolute form with the credential. Without a range the credential is the
  // last header; the refusal test relies on that when it drops or changes the last one.
  HttpRequest get(std::string path, std::optional<std::string> range = std::nullopt,
                  std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.target = "http://glimmerbox.localhost/" + path;
    request.headers = {{"Host", "glimmerbox.localhost"},
                       {"Proxy-Authorization", listener_->authorization()}};
    if (range) {
      request.headers.emplace_back("Range", *range);
    }
    return request;
  }
  // A transport failure is reported here and gives an empty response, so the test goes on to its
  // own checks.
  HttpResponse send(const HttpRequest& request) {
    auto answer = client_.send(request);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(HttpResponse{});
  }

  glimmerbox_test::CommandHarness harness_;
  glimmerbox_test::ViewLibrary view_{harness_};
  glimmerbox_core::server::http::Runtime runtime_{{.io_threads = 2,
                                                   .blocking_threads = 2,
                                                   .file_work_threads = 1,
                                                   .thread_name = "gx-media-test"}};
  std::unique_ptr<MediaListener> listener_;
  // The port is known only once SetUp has started the listener, so a test replaces this client
  // first or makes its own.
  HttpClient client_{0};
  std::atomic<int> lookups_{0};
  std::mutex mutex_;
  std::vector<ListenerEvent> events_;
  std::string key_;
  std::string thumb_;
};

TEST_F(MediaListenerTest, AnswersAsTheMediaFunctionDoes) {
  client_ = HttpClient(listener_->port());
  struct Row {
    std::string path;
    std::optional<std::string> range;
  };
  // Of the 3000 bytes, 1000-1999 is a middle part, -10 means 2990-2999, and 5000- starts past the
  // end. The last two rows ask for a file number the item lacks and for a malformed item, so
  // errors are compared as well.
  const std::vector<Row> rows = {
      {"thumb/" + key_, std::nullopt},       {"file/" + key_ + "/0", std::nullopt},
      {"file/" + key_ + "/0", "bytes=0-0"},  {"file/" + key_ + "/0", "bytes=1000-1999"},
      {"file/" + key_ + "/0", "bytes=-10"},  {"file/" + key_ + "/0", "bytes=5000-"},
      {"file/" + key_ + "/7", std::nullopt}, {"thumb/a-b", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.range.value_or(""));
    // The direct call is the reference for status, headers and body. Content-Length is the one
    // header the listener adds, and it must come last because the headers are compared in order.
    const MediaAnswer expected = window_protocol(harness_.app(), {"/" + row.path, row.range});
    HttpHeaders expected_headers;
    for (const auto& [name, value] : expected.headers)
      expected_headers.emplace_back(name, value);
    expected_headers.emplace_back("Content-Length", std::to_string(expected.body_length()));
    const HttpResponse got = send(get(row.path, row.range));
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.headers, expected_headers);
    EXPECT_EQ(got.body, whole_body(expected));
  }
  // The query is the page's own: ignored here.
  EXPECT_EQ(send(get("thumb/" + key_ + "?v=" + thumb_)).body, glimmerbox_test::tiny_jpeg());
  EXPECT_EQ(send(get("thumb/" + key_ + "?v=other")).body, glimmerbox_test::tiny_jpeg());
  // Error answers are among the rows, so this also shows that they don't end the connection.
  EXPECT_EQ(client_.connections_opened(), 1) << "one connection kept alive for all";
}

TEST_F(MediaListenerTest, RefusesWhatIsntTheWindowsOwn) {
  client_ = HttpClient(listener_->port());
  HttpRequest anonymous = get("thumb/" + key_);
  anonymous.headers.pop_back();
  HttpRequest wrong = get("thumb/" + key_);
  // 32 random bytes make 43 characters of base64url without padding, so this wrong secret has the
  // length of a real one.
  wrong.headers.back().second = "Basic " + base64("glimmerbox:" + std::string(43, 'A'));
  HttpRequest cut = get("thumb/" + key_);
  // One character short: a value that merely begins like the right one must fail too.
  cut.headers.back().second.pop_back();
  for (const HttpRequest& request : {anonymous, wrong, cut}) {
    const HttpResponse refused = send(request);
    EXPECT_EQ(refused.status, 407);
    EXPECT_EQ(refused.header("Proxy-Authenticate"), "Basic realm=\"Glimmerbox\"");
  }
  EXPECT_EQ(lookups_.load(), 0) << "nothing looked up without the credential";

  // The next three requests carry the right credential, so they are refused for their host, form
  // or method alone, and still without a lookup.
  HttpRequest other_host = get("thumb/" + key_);
  other_host.target = "http://example.com/thumb/" + key_;
  EXPECT_EQ(send(other_host).status, 404);
  HttpRequest origin_form = get("thumb/" + key_);
  origin_form.target = "/thumb/" + key_;
  EXPECT_EQ(send(origin_form).status, 404);
  EXPECT_EQ(send(get("thumb/" + key_, std::nullopt, "POST")).status, 405);
  EXPECT_EQ(lookups_.load(), 0);

  HttpRequest connect = get("");
  // This target isn't in absolute form either, yet the answer is 405 and not 404: the method is
  // judged before the target.
  connect.method = "CONNECT";
  connect.target = "glimmerbox.localhost:443";
  EXPECT_EQ(send(connect).status, 405);

  // HEAD: the same head, no body.
  HttpClient head_client(listener_->port());
  // The reply announces 3000 bytes that never follow, so the client has to be told not to wait for
  // them.
  auto head =
      head_client.send_raw(glimmerbox_test::request_bytes(
                               get("file/" + key_ + "/0", std::nullopt, "HEAD"), listener_->port()),
                           /*head_only_reply=*/true);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "3000");
  EXPECT_EQ(head->body, "");

  // A head beyond 16 KiB: 431, and the connection ends.
  HttpRequest huge = get("thumb/" + key_);
  // The padding alone is 17408 bytes, over the limit of 16384 whatever the other headers take.
  huge.headers.emplace_back("X-Padding", std::string(17 * 1024, 'p'));
  HttpClient huge_client(listener_->port());
  auto too_large = huge_client.send(huge);
  ASSERT_TRUE(too_large) << too_large.error();
  EXPECT_EQ(too_large->status, 431);
  EXPECT_EQ(too_large->header("Connection"), "close");
  EXPECT_FALSE(huge_client.connected());
}

TEST_F(MediaListenerTest, AWholeFileGoesAsAFileBodyAndRangesFollow) {
  client_ = HttpClient(listener_->port());
  EXPECT_EQ(send(get("file/" + key_ + "/0")).status, 200);
  EXPECT_EQ(send(get("file/" + key_ + "/0", "bytes=1500-")).status, 206);
  // The observer appends under this lock, possibly from another thread, so the log is read under
  // it too.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_TRUE(events_[0].file_body);
  EXPECT_EQ(events_[0].range, std::nullopt);
  EXPECT_FALSE(events_[1].file_body);
  EXPECT_EQ(events_[1].range, "bytes=1500-");
  EXPECT_EQ(events_[1].status, 206);
}

}  // namespace
}  // namespace glimmerbox_desktop::media
