// What a local program (or a page that learnt the port) might send to the window's media
// listener on 127.0.0.1: the bytes go to the running listener over a real connection, which its
// request reader takes one request after another. Whatever the bytes, every answer it sends is
// an HTTP/1.1 answer, and once the sender has nothing more to say the listener ends the
// connection in time.
//
// Input: the bytes sent, in which each "@AUTH@" stands for this run's Proxy-Authorization value
// (a random secret, which the fuzzer can't know), so that requests get past the credential
// check. An address of /file is answered with a small file, by the window's file answer, Range
// included; every other address with 404.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/src/base/fd.h"
#include "core/src/log.h"
#include "core/src/server/http/runtime.h"
#include "desktop/src/media.h"
#include "desktop/src/media_listener.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

namespace fs = std::filesystem;
using namespace glimmerbox_desktop::media;

constexpr std::string_view kAuthMark = "@AUTH@";
constexpr std::chrono::milliseconds kAnswerWait{8000};

struct Listening {
  fs::path folder;
  fs::path file;
  std::unique_ptr<glimmerbox_core::server::http::Runtime> runtime;
  std::unique_ptr<MediaListener> listener;

  Listening() {
    check(glimmerbox_core::log::install_file_writer("/dev/null").has_value());
    std::string name = (fs::temp_directory_path() / "glimmerbox-listener-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    folder = name;
    file = folder / "clip.mp4";
    {
      std::ofstream out(file, std::ios::binary);
      out << std::string(3000, 'c');
      check(out.good());
    }
    glimmerbox_core::server::http::RuntimeOptions options;
    options.io_threads = 1;
    options.blocking_threads = 1;
    options.file_work_threads = 1;
    runtime = std::make_unique<glimmerbox_core::server::http::Runtime>(options);
    const glimmerbox_core::server::browse::WindowFile served{file, "video/mp4"};
    auto started = MediaListener::start(*runtime, [served](const MediaRequest& request) {
      if (request.path == "/file") {
        return serve_window_file(served, request.range, kCacheHour);
      }
      return error_answer(404, kNoSuchAddress);
    });
    check(started.has_value());
    listener = *std::move(started);
  }
  ~Listening() {
    listener->stop();
    runtime->stop();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Listening& listening() {
  static Listening made;
  return made;
}

std::string with_credential(std::string_view input, const std::string& credential) {
  std::string out;
  out.reserve(input.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t mark = input.find(kAuthMark, at);
    out.append(input.substr(at, mark - at));
    if (mark == std::string_view::npos) {
      return out;
    }
    out += credential;
    at = mark + kAuthMark.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Listening& on = listening();
  const std::string sent =
      with_credential(glimmerbox_fuzz::text_of(data, size), on.listener->authorization());

  glimmerbox_core::UniqueFd socket(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  check(socket.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(on.listener->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    check(errno == EINPROGRESS || errno == EINTR);
  }

  // Sends while reading, so that neither side waits on a full buffer, until the listener closes.
  std::string answers;
  std::size_t written = 0;
  bool shut = false;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  char buffer[64 * 1024];
  while (true) {
    if (written == sent.size() && !shut) {
      ::shutdown(socket.get(), SHUT_WR);
      shut = true;
    }
    pollfd wait{socket.get(), static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A listener that keeps a finished sender's connection open is a fault.
    check(left.count() > 0);
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      // libFuzzer's own timer interrupts the wait now and then.
      check(errno == EINTR);
      continue;
    }
    check(ready > 0);
    if ((wait.revents & POLLOUT) != 0 && !shut) {
      const ssize_t n =
          ::send(socket.get(), sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The listener closed first (an answer that ends the connection): nothing more goes.
        written = sent.size();
      }
    }
    if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        answers.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  // A reset may cut what came short, never change its first bytes.
  constexpr std::string_view kStatusLine = "HTTP/1.1 ";
  check(kStatusLine.starts_with(std::string_view(answers).substr(0, kStatusLine.size())));
  return 0;
}
