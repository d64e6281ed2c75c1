/*
 * Serves scripted HTTPS answers with blocking Asio calls: one thread accepts, and each connection
 * gets a thread of its own that reads one request, records it and answers by its script. The
 * test's calls and those threads share the scripts and the record under one mutex. Waits that make
 * up a stalled or slow answer end early when the server stops. The destructor shuts the sockets
 * down to wake blocked threads, then joins them all.
 */
#include "tests/support/test_https_server.h"

#include <sys/socket.h>

#include <utility>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"

namespace glimmerbox_test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    throw std::runtime_error("test https server: couldn't write " + path.string());
  }
  std::fclose(file);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

struct TestHttpsServer::Impl {
  TempDir dir;
  std::filesystem::path certificate_file;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accepting;

  // Guards the state below it; port and certificate_file are set before the accept thread starts
  // and don't change.
  mutable std::mutex mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
  std::map<std::string, HttpsScript, std::less<>> scripts;
  std::vector<SeenRequest> seen;
  std::set<int> open_sockets;
  std::vector<std::thread> connections;

  Impl() {
    const TestCertificate made =
        make_test_certificate("glimmerbox test https server", true, {"localhost"});
    tls.use_certificate_chain(asio::buffer(made.certificate));
    tls.use_private_key(asio::buffer(made.key), asio::ssl::context::pem);
    certificate_file = dir.path() / "https-cert.pem";
    write_text(certificate_file, made.certificate);
    // Port 0 lets the system pick a free port, which is read back once bound.
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Started last, since the loop uses the acceptor and TLS context set up above.
    accepting = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
      for (int fd : open_sockets) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    stopped_changed.notify_all();
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Once the accept thread has ended, no connection thread can be added, so the list moved out
    // below is complete.
    accepting.join();
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex);
      running = std::move(connections);
    }
    // Joined without the mutex: serve takes it on its way out, and holding it here would deadlock.
    for (std::thread& t : running) {
      t.join();
    }
  }

  // Holds until the server stops or kHoldLimit passes; false once it stopped.
  bool hold(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex);
    // wait_for returns whether stopped was set, so running out the time gives true.
    return !stopped_changed.wait_for(lock, at_most, [this] { return stopped; });
  }

  void accept_loop() {
    while (true) {
      boost::system::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      // One lock covers the check and the registration, so a socket accepted during shutdown is
      // either dropped here or found by the destructor in open_sockets.
      std::lock_guard lock(mutex);
      if (stopped || error) {
        return;
      }
      open_sockets.insert(socket.native_handle());
      connections.emplace_back(
          [this, s = std::make_shared<tcp::socket>(std::move(socket))] { serve(*s); });
    }
  }

  void serve(tcp::socket& socket) {
    const int fd = socket.native_handle();
    try {
      asio::ssl::stream<tcp::socket&> stream(socket, tls);
      stream.handshake(asio::ssl::stream_base::server);
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request);
      const std::string target(request.target());
      HttpsScript chosen;
      {
        std::lock_guard lock(mutex);
        SeenRequest record{target, {}};
        for (const auto& field : request) {
          const auto name = field.name_string();
          const auto value = field.value();
          record.headers.emplace_back(lower(std::string_view(name.data(), name.size())),
                                      std::string(value.data(), value.size()));
        }
        // Recorded before the answer goes out, so a client that has its answer is already in
        // requests().
        seen.push_back(std::move(record));
        const auto found = scripts.find(target);
        if (found == scripts.end()) {
          chosen.status = 404;
          chosen.body = "not found";
        } else {
          // A copy, because answer runs without the mutex, which hold locks itself.
          chosen = found->second;
        }
      }
      answer(stream, chosen);
    } catch (const std::exception&) {
      // The client went away or the server stops: nothing to answer.
    }
    std::lock_guard lock(mutex);
    // The socket is closed after serve returns, so the number leaves the set while it still
    // belongs to this connection.
    open_sockets.erase(fd);
  }

  void answer(asio::ssl::stream<tcp::socket&>& stream, const HttpsScript& script) {
    using Mode = HttpsScript::Mode;
    if (script.mode == Mode::Silent) {
      hold(kHoldLimit);
      return;
    }
    // A redirect left at the default 200 becomes 302; one set to 307 stays 307.
    const unsigned status =
        script.mode == Mode::Redirect && script.status == 200 ? 302 : script.status;
    std::string head = fmt::format("HTTP/1.1 {} Scripted\r\nConnection: close\r\n", status);
    if (script.mode == Mode::Redirect) {
      head += fmt::format("Location: {}\r\n", script.location);
    }
    if (status != 204) {
      head += fmt::format("Content-Length: {}\r\n", script.body.size());
    }
    head += "\r\n";
    asio::write(stream, asio::buffer(head));
    if (script.mode == Mode::StallBody) {
      hold(kHoldLimit);
      return;
    }
    if (script.mode == Mode::Trickle) {
      // The gap follows each byte, the last included: three bytes at 200 ms take about 600 ms.
      for (char c : script.body) {
        asio::write(stream, asio::buffer(&c, 1));
        if (!hold(script.trickle_gap)) {
          return;
        }
      }
    } else if (status != 204) {
      asio::write(stream, asio::buffer(script.body));
    }
    boost::system::error_code ignored;
    // Sends the TLS close_notify; an error from a client that has already gone doesn't matter.
    stream.shutdown(ignored);
  }
};

TestHttpsServer::TestHttpsServer() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TestHttpsServer::~TestHttpsServer() = default;

void TestHttpsServer::script(std::string path, HttpsScript script) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier script for the path; requests already being answered keep their copy.
  impl_->scripts.insert_or_assign(std::move(path), std::move(script));
}

std::string TestHttpsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->port, path);
}

std::uint16_t TestHttpsServer::port() const {
  return impl_->port;
}

const std::filesystem::path& TestHttpsServer::certificate_file() const {
  return impl_->certificate_file;
}

std::vector<SeenRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t TestHttpsServer::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(),
                    [&](const SeenRequest& r) { return r.path == path; }));
}

}  // namespace glimmerbox_test
