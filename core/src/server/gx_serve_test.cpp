// gx-serve as tests and benchmarks run it: a child process with per-user folders of its own and
// the relay off, its JSON lines on standard output, its commands on standard input.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/base/fd.h"
#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/identity.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/platform/files.h"
#include "core/src/rfc3339.h"
#include "core/src/server/common/config.h"
#include "core/src/server/http/server.h"
#include "core/src/server/library/pc_previews.h"
#include "core/src/server/lifecycle.h"
#include "core/src/server/pc_media/test_media.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/relay/relay_keys.h"
#include "core/src/server/safekeeping/extra_copy_round.h"
#include "core/src/server/safekeeping/moved.h"
#include "core/src/server/safekeeping/recheck.h"
#include "core/src/sqlite.h"
#include "tests/support/env.h"
#include "tests/support/http_client.h"
#include "tests/support/http_wire.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"
#include "tests/support/test_relay.h"

namespace glimmerbox_core::server {
namespace {

using glimmerbox_test::PairOptions;
using glimmerbox_test::SimulatedPhone;
using glimmerbox_test::with;

constexpr auto kWait = std::chrono::seconds(20);

// gx-serve running as a child, with pipes to its three standard streams, and the limit on open
// descriptors it starts with when one is given.
class GxServe {
 public:
  explicit GxServe(std::vector<std::string> args, std::optional<rlimit> descriptors = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // Never the phone port itself: tests run side by side, and beside a desktop perhaps.
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
      args.insert(args.begin(), {"--port", "0"});
    }
    args.insert(args.begin(), GLIMMERBOX_GX_SERVE);
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (descriptors && ::setrlimit(RLIMIT_NOFILE, &*descriptors) != 0) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_.reset(in[1]);
    out_.reset(out[0]);
    err_.reset(err[0]);
  }
  ~GxServe() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of standard output, or none when none came in time.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
      if (const std::size_t eol = stdout_.find('\n'); eol != std::string::npos) {
        std::string line = stdout_.substr(0, eol);
        stdout_.erase(0, eol + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[4096];
      const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n <= 0) {
        return std::nullopt;
      }
      stdout_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The first line as JSON.
  json::Json json_line() {
    const std::optional<std::string> text = line();
    EXPECT_TRUE(text) << "no line from gx-serve; its standard error:\n" << stderr_text();
    auto parsed = json::parse(text.value_or(""));
    EXPECT_TRUE(parsed) << text.value_or("");
    return parsed.value_or(json::Json());
  }

  void send(std::string_view text) {
    EXPECT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() { in_.reset(); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int number) { ::kill(pid_, number); }

  // The exit status once it has ended (none when it didn't within the wait).
  std::optional<int> exit_code() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      ::usleep(10'000);
    }
    if (!status_ || !WIFEXITED(*status_)) {
      return std::nullopt;
    }
    return WEXITSTATUS(*status_);
  }

  // What it wrote to standard error; complete once it has ended.
  std::string stderr_text() {
    ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err_.get(), buffer, sizeof buffer)) > 0) {
      stderr_.append(buffer, static_cast<std::size_t>(n));
    }
    return stderr_;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  std::string stdout_, stderr_;
  std::optional<int> status_;
};

int count_lines_with(const std::string& text, std::string_view needle) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

// A size field of /proc/PID/status ("VmRSS", "VmHWM" ...) in bytes; 0 when it can't be read.
std::uint64_t status_bytes(pid_t pid, std::string_view field) {
  const std::string status = glimmerbox_test::read_file(fmt::format("/proc/{}/status", pid));
  const std::string key = std::string(field) + ":";
  const std::size_t at = status.find(key);
  if (at == std::string::npos) {
    return 0;
  }
  return std::stoull(status.substr(at + key.size())) * 1024;
}

// Pairs `phone` with gx-serve through the QR offer of its "pair" command.
void pair_with(GxServe& serve, std::uint16_t port, std::string_view name, SimulatedPhone& phone) {
  serve.send(fmt::format("pair {}\n", name));
  const std::optional<std::string> payload = serve.line();
  ASSERT_TRUE(payload) << serve.stderr_text();
  auto paired = phone.pair(*payload, with<PairOptions>([&](auto& o) { o.port = port; }));
  ASSERT_TRUE(paired && paired->http.status == 200);
}

// A connection to the port; invalid when it couldn't be made.
UniqueFd try_connect(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    socket.reset();
  }
  return socket;
}

// A connection to the server on 127.0.0.1, which must succeed.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd socket = try_connect(port);
  EXPECT_TRUE(socket.valid()) << "couldn't connect to port " << port;
  return socket;
}

// The phone's PUT of a chunk as bytes on the wire, head and sealed body, for tests that send only
// part of it.
std::string chunk_on_the_wire(const SimulatedPhone& phone, std::string_view upload_id,
                              std::uint64_t index, std::uint64_t chunk_size,
                              std::string_view bytes) {
  namespace wire = glimmerbox_test::phone_protocol;
  const std::string path = fmt::format("/v2/uploads/{}/chunks/{}", upload_id, index);
  const std::string stamp_ad = wire::stamp_string(phone.device_id(), "PUT", path);
  const std::string body_ad = wire::chunk_body_string(
      phone.device_id(), upload_id, std::to_string(index), std::to_string(chunk_size));
  auto stamp = crypto::seal_envelope(phone.device_key(), {}, hash::bytes_of(stamp_ad));
  auto body =
      crypto::seal_envelope(phone.device_key(), hash::bytes_of(bytes), hash::bytes_of(body_ad));
  EXPECT_TRUE(stamp && body);
  if (!stamp || !body) {
    return {};
  }
  return fmt::format(
             "PUT {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}: {}\r\n{}: {}\r\n{}: {}\r\n"
             "Content-Length: {}\r\n\r\n",
             path, wire::kDeviceHeader, phone.device_id(), wire::kAuthHeader, hash::to_hex(*stamp),
             wire::kChunkSizeHeader, chunk_size, body->size()) +
         std::string(body->begin(), body->end());
}

// Under AddressSanitizer the allocator holds freed memory back in its quarantine, so a process's
// peak memory says little about what it held at once.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryMeans = false;
#else
constexpr bool kPeakMemoryMeans = true;
#endif

// One phone on `connections` connections of the started gx-serve, paired through the first: the
// same key and device id on each. Fewer when a step failed, which the test then reports.
std::vector<SimulatedPhone> one_phone_on_connections(GxServe& serve, int connections) {
  std::vector<SimulatedPhone> phones;
  const json::Json ready = serve.json_line();
  if (!ready.contains("port")) {
    return phones;
  }
  const auto port = ready["port"].get<std::uint16_t>();
  serve.send("pair Busy phone\n");
  const std::optional<std::string> payload = serve.line();
  auto key = crypto::SecretKey::generate();
  if (!payload || !key) {
    return phones;
  }
  phones.emplace_back(*crypto::SecretKey::from_bytes(key->bytes()));
  auto paired = phones.front().pair(*payload, with<PairOptions>([&](auto& o) { o.port = port; }));
  if (!paired || paired->http.status != 200) {
    phones.clear();
    return phones;
  }
  for (int i = 1; i < connections; ++i) {
    SimulatedPhone again(*crypto::SecretKey::from_bytes(key->bytes()));
    if (!again.assume_paired(*payload, phones.front().device_id(), port)) {
      return phones;
    }
    phones.push_back(std::move(again));
  }
  return phones;
}

class GxServeTest : public ::testing::Test {
 protected:
  glimmerbox_test::UserDirs dirs_;
  glimmerbox_test::TempDir folder_;
  std::string library_ = (folder_ / "library").string();
};

TEST_F(GxServeTest, PairsAPhoneFromItsPayloadAndServesItsSealedRequests) {
  GxServe serve({"--library", library_, "--create", "--port", "0"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << ready.dump();
  const auto port = ready["port"].get<std::uint16_t>();
  const std::string library_id = ready["library_id"].get<std::string>();
  EXPECT_NE(port, 0);

  serve.send("pair Kitchen phone\n");
  const std::optional<std::string> payload = serve.line();
  ASSERT_TRUE(payload) << serve.stderr_text();
  EXPECT_EQ(json::parse(*payload)->at("id"), library_id);

  SimulatedPhone phone;
  auto paired = phone.pair(*payload, with<PairOptions>([&](auto& o) { o.port = port; }));
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_EQ(paired->http.status, 200) << paired->body;
  EXPECT_EQ(paired->reply->server_id, library_id);
  EXPECT_FALSE(paired->reply->pending);
  for (int i = 0; i < 3; ++i) {
    auto info = phone.request("GET", "/v2/info");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->status(), 200);
    EXPECT_TRUE(info->sealed);
    EXPECT_EQ(json::parse(info->body)->at("server_id"), library_id);
  }

  // Nine attempts more make ten in this minute; the eleventh is refused.
  SimulatedPhone other;
  for (int i = 0; i < 9; ++i) {
    auto attempt = other.pair(*payload, with<PairOptions>([&](auto& o) {
      o.port = port;
      o.omit_pair_key = true;
    }));
    ASSERT_TRUE(attempt) << attempt.error();
    EXPECT_EQ(attempt->http.status, 400);
  }
  auto eleventh = other.pair(*payload, with<PairOptions>([&](auto& o) { o.port = port; }));
  ASSERT_TRUE(eleventh) << eleventh.error();
  EXPECT_EQ(eleventh->http.status, 429);

  // The phone paired by QR code was never waiting.
  serve.send("allow " + phone.device_id() + "\n");
  EXPECT_EQ(serve.line(), R"({"allowed":false})");
  serve.send("allow nobody\n");
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  const std::string log = serve.stderr_text();
  // No Avahi daemon answers here: serving starts with one warning, and that is the only one.
  EXPECT_EQ(count_lines_with(log, " WARN "), 1) << log;
  EXPECT_EQ(count_lines_with(log, "couldn't announce the library on the network"), 1) << log;
  EXPECT_EQ(count_lines_with(log, " ERROR "), 1) << log;
  EXPECT_EQ(count_lines_with(log, "allow takes a device id"), 1) << log;
  EXPECT_EQ(count_lines_with(log, "server stopped"), 1) << log;
}

TEST_F(GxServeTest, StopsGracefullyAtTheEndOfInputAndOnSigterm) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    GxServe serve({"--library", library_, "--create"});
    ASSERT_TRUE(serve.json_line().contains("port"));
    if (by_signal) {
      serve.signal(SIGTERM);
    } else {
      serve.close_input();
    }
    EXPECT_EQ(serve.exit_code(), 0);
    EXPECT_EQ(count_lines_with(serve.stderr_text(), "server stopped"), 1) << serve.stderr_text();
  }
}

// With this system's own answers: no cloud sync, network or firewall row, and a sleep row that
// is good with no value.
TEST_F(GxServeTest, AnswersTheHealthReportAsOneLine) {
  GxServe serve({"--library", library_, "--create"});
  ASSERT_TRUE(serve.json_line().contains("port"));
  serve.send("health\n");
  const json::Json rows = serve.json_line();
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  std::vector<std::string> checks;
  for (const auto& row : rows) {
    checks.push_back(row.at("check").get<std::string>());
  }
  EXPECT_EQ(checks, (std::vector<std::string>{"library_drive", "free_space", "index_backups",
                                              "changed_files", "missing_files", "sleep"}));
  EXPECT_EQ(rows.back().at("level"), "good");
  EXPECT_TRUE(rows.back().at("value").is_null());
  EXPECT_EQ(rows.front().at("level"), "good");
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  EXPECT_EQ(count_lines_with(serve.stderr_text(), "health report"), 0) << serve.stderr_text();
}

TEST_F(GxServeTest, SaysWhatIsWrongInOneLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {{}, 2, "--library is required"},
      {{"--library", library_, "--port", "70000"}, 2, "--port takes a number"},
      {{"--library", library_, "--frobnicate"}, 2, "unknown or incomplete argument --frobnicate"},
      {{"--library", library_}, 1, "couldn't open the library in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GxServe serve(c.args);
    EXPECT_EQ(serve.exit_code(), c.code);
    const std::string log = serve.stderr_text();
    EXPECT_EQ(count_lines_with(log, ""), 1) << log;
    EXPECT_EQ(count_lines_with(log, c.text), 1) << log;
  }
}

TEST_F(GxServeTest, FollowsTheLibraryFolderGoingAwayAndComingBack) {
  GxServe serve({"--library", library_, "--create"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << serve.stderr_text();
  const auto port = ready["port"].get<std::uint16_t>();
  SimulatedPhone phone;
  ASSERT_NO_FATAL_FAILURE(pair_with(serve, port, "Kitchen phone", phone));
  auto layout = layout::open_library(library_);
  ASSERT_TRUE(layout);

  // Whether the library is served, as the phone's info shows it.
  const auto available = [&] {
    auto info = phone.request("GET", "/v2/info");
    EXPECT_TRUE(info && info->status() == 200);
    return info && json::parse(info->body)->at("library").at("available").get<bool>();
  };
  // Waits for the library check (every few seconds) to have done its part.
  const auto soon = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ::usleep(50'000);
    }
    return done();
  };
  // Whether a sealed request that needs the store is refused with this text.
  const auto refused_with = [&](std::string message) {
    return [&phone, message] {
      auto answer = phone.request("POST", "/v2/assets/status", R"({"asset_keys":[]})");
      return answer && answer->status() == 503 && answer->api_error() &&
             answer->api_error()->code == "library_unavailable" &&
             answer->api_error()->message == message;
    };
  };
  const auto logged = [&](std::string_view text) {
    return [&serve, text] { return count_lines_with(serve.stderr_text(), text) == 1; };
  };
  ASSERT_TRUE(available());

  const std::filesystem::path away = library_ + "-away";
  std::filesystem::rename(library_, away);
  const auto gone = layout::check_library_identity(*layout);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(soon(
      logged(fmt::format("the library's drive went away; waiting for it to come back error=\"{}\"",
                         gone.error().display()))))
      << serve.stderr_text();
  EXPECT_TRUE(soon(refused_with(gone.error().display())));
  EXPECT_FALSE(available());

  // It comes back holding the same library with another key: refused.
  const auto key_file = identity::identity_key_path(*layout);
  const std::string own_key = glimmerbox_test::read_file(away / ".glimmerbox" / "identity.key");
  std::filesystem::remove(away / ".glimmerbox" / "identity.key");
  std::filesystem::rename(away, library_);
  ASSERT_TRUE(identity::ensure_identity_key(*layout));
  const std::string refusal = fmt::format(
      "the drive is back, but the library can't be opened: the library at {} has another key "
      "than the one this desktop started with",
      path_text(layout->root));
  EXPECT_TRUE(soon(logged(refusal))) << serve.stderr_text();
  EXPECT_TRUE(soon(refused_with(refusal)));
  EXPECT_FALSE(available());

  // With its own key again serving carries on.
  std::filesystem::remove(key_file);
  glimmerbox_test::write_file(key_file, own_key);
  EXPECT_TRUE(soon(available));
  EXPECT_TRUE(soon(
      logged(fmt::format("the library is back; carrying on library={}", path_text(layout->root)))))
      << serve.stderr_text();

  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  const std::string log = serve.stderr_text();
  EXPECT_EQ(count_lines_with(log, "the library's drive went away"), 1) << log;
  EXPECT_EQ(count_lines_with(log, "has another key than the one"), 1) << log;
}

TEST_F(GxServeTest, AStalledConnectionHoldsUpStoppingOnlyForTheGrace) {
  GxServe serve({"--library", library_, "--create"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << serve.stderr_text();
  // A request whose head never ends.
  const UniqueFd socket = connect_to(ready["port"].get<std::uint16_t>());
  const std::string_view head = "GET /v2/info HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(socket.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));

  const auto start = std::chrono::steady_clock::now();
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, http::kShutdownDeadline);
}

// The "Max open files" soft and hard limits of a process, as /proc shows them.
std::string descriptor_limits_of(pid_t pid) {
  std::ifstream limits(fmt::format("/proc/{}/limits", pid));
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

// gx-serve started with few descriptors (a low hard limit that raising the soft one can't get
// past), and more connections from a client with no key than it may open: some start a request
// head and stop, the rest send nothing. A paired phone that connects afresh is answered at once,
// the library stays open through library checks, and no accept fails.
TEST_F(GxServeTest, SlowConnectionsBeyondItsDescriptorsLeaveAPairedPhoneServed) {
  constexpr rlim_t kSoftLimit = 64;
  constexpr rlim_t kHardLimit = 128;
  constexpr int kSlowConnections = 200;
  GxServe serve({"--library", library_, "--create"}, rlimit{kSoftLimit, kHardLimit});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << serve.stderr_text();
  const auto port = ready["port"].get<std::uint16_t>();
  EXPECT_EQ(descriptor_limits_of(serve.pid()), "128 128");
  SimulatedPhone phone;
  ASSERT_NO_FATAL_FAILURE(pair_with(serve, port, "Kitchen phone", phone));
  const auto available = [&phone] {
    auto info = phone.request("GET", "/v2/info");
    EXPECT_TRUE(info && info->status() == 200) << (info ? info->body : info.error());
    return info && info->status() == 200 &&
           json::parse(info->body)->at("library").at("available").get<bool>();
  };

  std::vector<UniqueFd> slow;
  for (int i = 0; i < kSlowConnections; ++i) {
    slow.push_back(try_connect(port));
    ASSERT_TRUE(slow.back().valid()) << i;
    if (i % 10 == 0) {
      const std::string_view start = "GET /v2/info HTTP/1.1\r\n";
      ASSERT_EQ(::write(slow.back().get(), start.data(), start.size()),
                static_cast<ssize_t>(start.size()));
    }
  }
  // As a phone waking up does, on a connection of its own.
  phone.http().close();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(available());
  const auto took = std::chrono::steady_clock::now() - asked;
  // Before, it waited for the slow connections' idle timeout (minutes when they trickle).
  EXPECT_LT(took, std::chrono::seconds(5));

  // At most half the descriptors are connections: the others were closed at once, or made room.
  const auto still_open = [&slow] {
    std::size_t count = 0;
    for (const UniqueFd& socket : slow) {
      pollfd fd{socket.get(), POLLIN, 0};
      count += ::poll(&fd, 1, 0) == 0 ? 1 : 0;
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (still_open() > kHardLimit / 2 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(50'000);
  }
  EXPECT_LE(still_open(), kHardLimit / 2);
  std::size_t descriptors = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", serve.pid()))) {
    ++descriptors;
  }
  EXPECT_LT(descriptors, kHardLimit);

  // Library checks run meanwhile, and find the library where it was.
  std::this_thread::sleep_for(kLibraryCheckPeriod * 2);
  EXPECT_TRUE(available());
  RecordProperty("slow_connections_still_open", static_cast<int>(still_open()));
  RecordProperty("descriptors_in_use", static_cast<int>(descriptors));
  RecordProperty(
      "answer_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  slow.clear();
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  const std::string log = serve.stderr_text();
  EXPECT_EQ(count_lines_with(log, "the library's drive went away"), 0) << log;
  EXPECT_EQ(count_lines_with(log, "couldn't accept connections"), 0) << log;
  EXPECT_EQ(count_lines_with(log, " WARN "), 1) << log;  // the announcement's, as always here
}

// The library's folder renamed away between two chunks of an upload and brought back: while it is
// away the phone is told to wait and nothing is recorded; once it is back the upload goes on from
// the chunks received and the file that it reports verified is whole on disk.
TEST_F(GxServeTest, AnUploadWaitsWhileTheLibraryIsAwayAndGoesOnWhenItIsBack) {
  GxServe serve({"--library", library_, "--create"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << ready.dump();
  serve.send("pair Garden phone\n");
  const std::optional<std::string> payload = serve.line();
  ASSERT_TRUE(payload) << serve.stderr_text();
  SimulatedPhone phone;
  auto paired = phone.pair(
      *payload, with<PairOptions>([&](auto& o) { o.port = ready["port"].get<std::uint16_t>(); }));
  ASSERT_TRUE(paired && paired->http.status == 200);

  // The smallest chunk size the desktop takes by default, and a file of two chunks.
  static constexpr std::size_t kChunk = 8 * 1024 * 1024;
  std::string data(kChunk + 1000, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4096) {
    data[i] = static_cast<char>(i / 4096);
  }
  const std::string sha256 = hash::sha256_hex(data);
  const std::string id = "7d3f1a52-9c44-4e0b-8a61-2f5e9b0c1d23";
  const auto chunk = [&](std::size_t i) {
    return phone.request(
        "PUT", fmt::format("/v2/uploads/{}/chunks/{}", id, i),
        std::string_view(data).substr(i * kChunk, kChunk),
        with<glimmerbox_test::RequestOptions>([](auto& o) { o.chunk_size = kChunk; }));
  };
  const std::string seal =
      fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":2,"sha256":"{}"}})", data.size(),
                  kChunk, sha256);
  const auto status = [&] { return phone.request("GET", fmt::format("/v2/uploads/{}", id)); };

  auto first = chunk(0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status(), 200) << first->body;

  const std::string away = library_ + "-away";
  std::filesystem::rename(library_, away);
  auto second = chunk(1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status(), 503) << second->body;
  EXPECT_EQ(second->api_error()->code, "library_unavailable");
  auto early_seal = phone.request("PUT", fmt::format("/v2/uploads/{}/seal", id), seal);
  ASSERT_TRUE(early_seal) << early_seal.error();
  EXPECT_EQ(early_seal->status(), 503) << early_seal->body;
  std::filesystem::rename(away, library_);

  // Whatever reopening the library takes, the phone asks until the desktop answers again.
  auto received = status();
  const auto back_by = std::chrono::steady_clock::now() + kWait;
  while (received && received->status() == 503 && std::chrono::steady_clock::now() < back_by) {
    ::usleep(50'000);
    received = status();
  }
  ASSERT_TRUE(received) << received.error();
  const json::Json before = json::parse(received->body).value_or(json::Json());
  EXPECT_EQ(before["state"], "receiving") << received->body;
  EXPECT_EQ(before["received"], json::Json::parse("[[0,0]]"));
  EXPECT_EQ(before["seal"], nullptr);

  auto resumed = chunk(1);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->status(), 200) << resumed->body;
  auto sealed = phone.request("PUT", fmt::format("/v2/uploads/{}/seal", id), seal);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->status(), 200) << sealed->body;
  json::Json after;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  do {
    auto answer = status();
    ASSERT_TRUE(answer) << answer.error();
    after = json::parse(answer->body).value_or(json::Json());
  } while (after["state"] == "verifying" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(after["state"], "verified") << after.dump();
  EXPECT_EQ(after["sha256"], sha256);
  // Verified and waiting for its item: whole, under its hash.
  const auto waiting =
      std::filesystem::path(library_) / ".glimmerbox" / "incoming" / "blobs" / sha256;
  auto on_disk = hash::sha256_file_hex(waiting);
  ASSERT_TRUE(on_disk && *on_disk) << waiting;
  EXPECT_EQ(**on_disk, sha256);
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

// Chunk uploads in flight that together far exceed the chunk-body budget, from connections of one
// phone at once: every one is answered 200, and the server's peak memory follows the budget, not
// the number of chunks in flight. The budget is set small (through gx-serve's test variable) so
// that the chunks can be small and the test quick: 16 MiB lets one 8 MiB chunk (and its
// envelope) in at a time, while 24 are sent at once.
TEST_F(GxServeTest, ChunkBodiesInFlightStayWithinTheirBudget) {
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr std::uint64_t kBudget = 16 * kMiB;
  // The smallest chunk size the desktop takes by default.
  static constexpr std::uint64_t kChunk = 8 * kMiB;
  // Each waits for those before it, one at a time, within the phone's timeout: fewer in the slow
  // sanitizer build, where the peak isn't measured.
  static constexpr int kInFlight = kPeakMemoryMeans ? 24 : 8;
  // The peak may exceed what the server held before by up to three chunk-sized buffers for each
  // byte of the budget (the body as read, the opened envelope, the plaintext handed on), and by
  // what the allocator keeps for reuse instead of giving back: each of the runtime's two io
  // threads reads bodies into its own arena, which keeps a read buffer of up to twice the chunk
  // (it grows by doubling) and the two opened copies, 4 chunks each. Without the budget the peak
  // grows with the chunks in flight: these 24 reach about 250 MiB, against a bound of 126 MiB.
  static constexpr std::uint64_t kAllocatorMargin = 2 * 4 * kChunk;
  glimmerbox_test::ScopedEnv env;
  env.set("GLIMMERBOX_TEST_CHUNK_BUDGET", std::to_string(kBudget).c_str());
  GxServe serve({"--library", library_, "--create"});
  std::vector<SimulatedPhone> phones = one_phone_on_connections(serve, kInFlight);
  ASSERT_EQ(phones.size(), static_cast<std::size_t>(kInFlight)) << serve.stderr_text();
  // Chunk i of one upload, each unlike the others.
  std::vector<std::string> chunks;
  for (int i = 0; i < kInFlight; ++i) {
    std::string bytes(kChunk, static_cast<char>('a' + i));
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
      bytes[at] = static_cast<char>(at / 4096 + static_cast<std::size_t>(i));
    }
    chunks.push_back(std::move(bytes));
  }
  const std::string id = "3b9e2c4d-6f1a-4c8e-9d2b-7a5e1f0c3d48";
  const std::uint64_t before = status_bytes(serve.pid(), "VmRSS");
  ASSERT_GT(before, 0u);

  std::vector<int> statuses(kInFlight, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kInFlight; ++i) {
    senders.emplace_back([&, i] {
      const auto n = static_cast<std::size_t>(i);
      auto answer = phones[n].request(
          "PUT", fmt::format("/v2/uploads/{}/chunks/{}", id, i), chunks[n],
          with<glimmerbox_test::RequestOptions>([](auto& o) { o.chunk_size = kChunk; }));
      statuses[n] = answer ? answer->status() : -1;
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  const std::uint64_t peak = status_bytes(serve.pid(), "VmHWM");
  EXPECT_EQ(statuses, std::vector<int>(kInFlight, 200));
  auto received = phones.front().request("GET", fmt::format("/v2/uploads/{}", id));
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(json::parse(received->body)->at("received"),
            json::Json::parse(fmt::format("[[0,{}]]", kInFlight - 1)));
  if (kPeakMemoryMeans) {
    EXPECT_LE(peak, before + 3 * kBudget + kAllocatorMargin)
        << "peak " << peak / kMiB << " MiB, " << before / kMiB << " MiB before";
  }

  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

// File pieces asked for at once take their share of the same budget until their answers are
// written: 32 MiB lets two 8 MiB pieces (each held beside its sealed copy) be answered at a time,
// while 256 are asked for at once by one phone on 256 connections. Every one is answered with its
// bytes, and the server's peak memory stays within the budget's worth of pieces plus what the
// allocator keeps and each connection's read buffer.
TEST_F(GxServeTest, FilePiecesInFlightStayWithinTheBudget) {
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr std::uint64_t kBudget = 32 * kMiB;
  static constexpr std::uint64_t kPiece = 8 * kMiB;
  static constexpr std::uint64_t kChunk = 8 * kMiB;
  static constexpr int kPieces = 3;
  static constexpr int kInFlight = kPeakMemoryMeans ? 256 : 6;
  // The threads that read, seal and write pieces (four blocking, four I/O) may each keep, in their
  // arenas, up to a piece and its sealed copy for reuse.
  static constexpr std::uint64_t kAllocatorMargin = 8 * 2 * kPiece;
  // Each connection reads into a buffer of 64 KiB, beside its coroutine's frames and its answer's
  // head.
  static constexpr std::uint64_t kConnectionsMargin = kInFlight * 128 * 1024;
  glimmerbox_test::ScopedEnv env;
  env.set("GLIMMERBOX_TEST_CHUNK_BUDGET", std::to_string(kBudget).c_str());
  GxServe serve({"--library", library_, "--create"});
  std::vector<SimulatedPhone> phones = one_phone_on_connections(serve, kInFlight);
  ASSERT_EQ(phones.size(), static_cast<std::size_t>(kInFlight)) << serve.stderr_text();
  SimulatedPhone& phone = phones.front();
  const auto send = [&](std::string_view method, const std::string& path, std::string_view body) {
    auto answer = phone.request(method, path, body);
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), 200) << method << " " << path << ": " << answer->body;
    return json::parse(answer->body).value_or(json::Json());
  };

  // A video of three pieces, each piece's bytes its own.
  std::string data(kPieces * kPiece, 'v');
  for (std::size_t at = 0; at < data.size(); at += 4096) {
    data[at] = static_cast<char>(at / 4096);
  }
  const std::string upload = "6b1d4f20-8c3e-4d9f-a021-3b4c5d6e7f80";
  for (int i = 0; i < kPieces; ++i) {
    auto chunk = phone.request(
        "PUT", fmt::format("/v2/uploads/{}/chunks/{}", upload, i),
        std::string_view(data).substr(static_cast<std::size_t>(i) * kChunk, kChunk),
        with<glimmerbox_test::RequestOptions>([](auto& o) { o.chunk_size = kChunk; }));
    ASSERT_TRUE(chunk && chunk->status() == 200) << (chunk ? chunk->body : chunk.error());
  }
  const std::string sha256 = hash::sha256_hex(data);
  send("PUT", fmt::format("/v2/uploads/{}/seal", upload),
       fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":{},"sha256":"{}"}})", data.size(),
                   kChunk, kPieces, sha256));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (send("GET", "/v2/uploads/" + upload, "")["state"] != "verified" &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  const std::string asset = hash::sha256_hex(phone.device_id() + ":VID-1");
  const json::Json manifest = {{"manifest_version", 1},
                               {"device_id", phone.device_id()},
                               {"local_id", "VID-1"},
                               {"media_type", "video"},
                               {"captured_at", "2024-03-05T10:00:00Z"},
                               {"resources", json::Json::array({{{"role", "original"},
                                                                 {"sha256", sha256},
                                                                 {"size", data.size()},
                                                                 {"filename", "VID_0001.MP4"},
                                                                 {"mime", "video/mp4"}}})}};
  ASSERT_EQ(send("PUT", "/v2/assets/" + asset, json::dump_compact(manifest))["state"], "stored");

  // The upload's own peak is forgotten: from here the peak is the pieces'.
  glimmerbox_test::write_file(fmt::format("/proc/{}/clear_refs", serve.pid()), "5");
  const std::uint64_t before = status_bytes(serve.pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  std::vector<int> statuses(kInFlight, 0);
  std::vector<bool> right(kInFlight, false);
  std::vector<std::thread> askers;
  for (int i = 0; i < kInFlight; ++i) {
    askers.emplace_back([&, i] {
      const auto n = static_cast<std::size_t>(i);
      const int index = i % kPieces;
      auto answer = phones[n].request(
          "GET", fmt::format("/v2/library/assets/{}/files/0/pieces/{}", asset, index));
      statuses[n] = answer ? answer->status() : -1;
      right[n] = answer && answer->body == std::string_view(data).substr(
                                               static_cast<std::size_t>(index) * kPiece, kPiece);
    });
  }
  for (std::thread& asker : askers) {
    asker.join();
  }
  const std::uint64_t peak = status_bytes(serve.pid(), "VmHWM");
  EXPECT_EQ(statuses, std::vector<int>(kInFlight, 200));
  EXPECT_EQ(right, std::vector<bool>(kInFlight, true));
  if (kPeakMemoryMeans) {
    EXPECT_LE(peak, before + kBudget + kAllocatorMargin + kConnectionsMargin)
        << "peak " << peak / kMiB << " MiB, " << before / kMiB << " MiB before";
  }

  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

// A debug-log batch of 48 MiB sent whole on each of 48 connections at once, in each of the ways
// a sender may try to get a body past the route's limit of 1 MiB: declaring its length, declaring
// the most the route takes and sending more, or sending it in chunked coding, which gives no
// length to measure. Every request is answered (413 unread; the 422 of the declared bytes, which
// aren't an envelope, with the rest never taken as a body; 411), another phone is served
// meanwhile, and the server's peak memory stays within the body budget plus what its connections
// and allocator hold, however many bytes are sent at it. Were a batch read up to the request
// limit instead of its route's, the peak would pass 200 MiB above what the server held before.
TEST_F(GxServeTest, DebugLogBodiesFarPastTheirLimitOnManyConnectionsStayWithinTheBudget) {
  namespace wire = glimmerbox_test::phone_protocol;
  namespace http_wire = glimmerbox_test::http_wire;
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr std::uint64_t kBudget = 16 * kMiB;
  static constexpr std::uint64_t kBatch = 48 * kMiB;
  // The route's limit: the phone-log batch limit and the envelope around it.
  static constexpr std::uint64_t kRouteLimit = kMaxLogBatchBytes + 28;
  static constexpr int kInFlight = kPeakMemoryMeans ? 48 : 8;
  // Beyond the bodies the budget lets in: each connection's read buffer, the answers, the
  // threads' stacks and what the allocator keeps in its arenas for reuse (the 48 bodies of 1 MiB
  // that are read and refused peak at 20 to 30 MiB above the level before).
  static constexpr std::uint64_t kMargin = 48 * kMiB;
  static constexpr std::string_view kPath = "/v2/debug/logs";
  glimmerbox_test::ScopedEnv env;
  env.set("GLIMMERBOX_TEST_CHUNK_BUDGET", std::to_string(kBudget).c_str());
  GxServe serve({"--library", library_, "--create"});
  std::vector<SimulatedPhone> phones = one_phone_on_connections(serve, kInFlight);
  ASSERT_EQ(phones.size(), static_cast<std::size_t>(kInFlight)) << serve.stderr_text();
  const std::uint16_t port = phones.front().port();
  SimulatedPhone other;
  ASSERT_NO_FATAL_FAILURE(pair_with(serve, port, "Other phone", other));
  // The route is on: a batch within the limit is taken.
  auto small = other.request("POST", std::string(kPath), "started\n");
  ASSERT_TRUE(small && small->status() == 200) << (small ? small->body : small.error());

  // One sealed batch for every connection: the same key, device and path seal it alike.
  std::string log(kBatch, 'l');
  for (std::size_t at = 0; at < log.size(); at += 100) {
    log[at] = '\n';
  }
  const auto sealed = crypto::seal_envelope(
      phones.front().device_key(), hash::bytes_of(log),
      hash::bytes_of(wire::body_string(phones.front().device_id(), "POST", kPath)));
  ASSERT_TRUE(sealed);
  const std::string envelope(sealed->begin(), sealed->end());
  log = {};
  const std::string chunked_size = fmt::format("{:x}\r\n", envelope.size());

  struct Case {
    const char* name;
    // The framing field of the head.
    std::string framing;
    // Written before and after the envelope.
    std::string before, after;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"declared as it is", fmt::format("Content-Length: {}", envelope.size()), "", "", 413,
       "too_large"},
      {"declared as the most the route takes, and sent on",
       fmt::format("Content-Length: {}", kRouteLimit), "", "", 422, "bad_seal"},
      {"sent in chunked coding", "Transfer-Encoding: chunked", chunked_size, "\r\n0\r\n\r\n", 411,
       "length_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glimmerbox_test::write_file(fmt::format("/proc/{}/clear_refs", serve.pid()), "5");
    const std::uint64_t before = status_bytes(serve.pid(), "VmRSS");
    ASSERT_GT(before, 0u);
    std::vector<std::string> answers(kInFlight);
    std::atomic<int> heads_sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kInFlight; ++i) {
      senders.emplace_back([&, i] {
        const auto n = static_cast<std::size_t>(i);
        auto prepared = phones[n].prepare("POST", std::string(kPath), "");
        if (!prepared) {
          answers[n] = prepared.error();
          return;
        }
        // The head alone: the envelope goes after it.
        prepared->http.body.clear();
        prepared->http.framing = glimmerbox_test::BodyFraming::kNone;
        prepared->http.headers.emplace_back(c.framing.substr(0, c.framing.find(':')),
                                            c.framing.substr(c.framing.find(':') + 2));
        const UniqueFd socket = connect_to(port);
        http_wire::set_timeouts(socket.get(), std::chrono::seconds(60));
        // The server may answer and close before the body has all gone: what it answered is
        // read all the same.
        if (http_wire::write_all(socket.get(),
                                 glimmerbox_test::request_bytes(prepared->http, port))) {
          ++heads_sent;
          (void)(http_wire::write_all(socket.get(), c.before) &&
                 http_wire::write_all(socket.get(), envelope) &&
                 http_wire::write_all(socket.get(), c.after));
        }
        http_wire::SocketReader reader(socket.get());
        auto head = reader.read_head(64 * 1024);
        if (!head) {
          answers[n] = "no answer: " + head.error().text;
          return;
        }
        auto parsed = http_wire::parse_head(*head);
        if (!parsed) {
          answers[n] = "a malformed answer: " + parsed.error();
          return;
        }
        const std::string& line = parsed->start_line;
        const int status = line.size() >= 12 ? std::atoi(line.c_str() + 9) : 0;
        const auto length = http_wire::parse_decimal(
            glimmerbox_test::find_header(parsed->headers, "content-length").value_or(""));
        auto body = reader.read_exact(length.value_or(0));
        if (!body) {
          answers[n] = fmt::format("{}, its body cut off: {}", status, body.error().text);
          return;
        }
        auto opened = crypto::open_envelope(
            phones[n].device_key(), hash::bytes_of(*body),
            hash::bytes_of(wire::answer_string(prepared->device, "POST", prepared->path, status,
                                               prepared->stamp_nonce_hex)));
        const auto error = glimmerbox_test::parse_api_error(
            opened ? std::string(opened->begin(), opened->end()) : std::string());
        answers[n] = fmt::format("{} {}", status, error ? error->code : "(not sealed) " + *body);
      });
    }
    // Another phone's batch while the bodies are on their way.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (heads_sent.load() < kInFlight && std::chrono::steady_clock::now() < deadline) {
      ::usleep(1'000);
    }
    auto meanwhile = other.request("POST", std::string(kPath), "meanwhile\n");
    for (std::thread& sender : senders) {
      sender.join();
    }
    const std::uint64_t peak = status_bytes(serve.pid(), "VmHWM");
    ASSERT_TRUE(meanwhile) << meanwhile.error();
    EXPECT_EQ(meanwhile->status(), 200) << meanwhile->body;
    EXPECT_EQ(answers, std::vector<std::string>(kInFlight, fmt::format("{} {}", c.status, c.code)));
    if (kPeakMemoryMeans) {
      EXPECT_LE(peak, before + kBudget + kMargin)
          << "peak " << peak / kMiB << " MiB, " << before / kMiB << " MiB before";
    }
  }

  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

// Every way a chunk's request ends gives its share of the budget back: its connection dropped
// while its body is read, or while it waits for its turn; a body that doesn't open; a chunk that
// the store refuses. The budget is smaller than one chunk, so each chunk waits until the budget
// is entirely free and then takes all of it: a share not given back would hold up the next chunk
// until the phone gave up on it.
TEST_F(GxServeTest, EveryWayAChunkEndsGivesItsShareOfTheBudgetBack) {
  static constexpr std::uint64_t kChunk = 8 * 1024 * 1024;
  glimmerbox_test::ScopedEnv env;
  env.set("GLIMMERBOX_TEST_CHUNK_BUDGET", std::to_string(1024 * 1024).c_str());
  GxServe serve({"--library", library_, "--create"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << serve.stderr_text();
  const auto port = ready["port"].get<std::uint16_t>();
  SimulatedPhone phone;
  ASSERT_NO_FATAL_FAILURE(pair_with(serve, port, "Patchy phone", phone));

  const std::string id = "5c1d8e3a-2b7f-4a9c-8e6d-1f4b3a2c9d07";
  const std::string chunk(kChunk, 'c');
  const auto put = [&](std::uint64_t index, std::string_view bytes,
                       glimmerbox_test::RequestOptions options = {}) {
    options.chunk_size = kChunk;
    auto answer =
        phone.request("PUT", fmt::format("/v2/uploads/{}/chunks/{}", id, index), bytes, options);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->status() : -1;
  };

  // Two requests that send their head and a little of their body and go: one of them has the
  // budget and reads its body, the other waits for its turn, however the server took them.
  const std::string wire = chunk_on_the_wire(phone, id, 0, kChunk, chunk);
  const std::string_view start = std::string_view(wire).substr(0, wire.find("\r\n\r\n") + 1000);
  {
    const UniqueFd first = connect_to(port);
    const UniqueFd second = connect_to(port);
    for (const UniqueFd* socket : {&first, &second}) {
      ASSERT_EQ(::write(socket->get(), start.data(), start.size()),
                static_cast<ssize_t>(start.size()));
    }
  }
  ASSERT_EQ(put(1, chunk, with<glimmerbox_test::RequestOptions>([](auto& o) {
                  o.seal_with = "not the chunk-body string";
                })),
            422);
  ASSERT_EQ(put(2, chunk + "x"), 413);
  ASSERT_EQ(put(0, chunk), 200);
  ASSERT_EQ(put(1, chunk), 200);
  auto received = phone.request("GET", fmt::format("/v2/uploads/{}", id));
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(json::parse(received->body)->at("received"), json::Json::parse("[[0,1]]"));
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

// ---- The modes that don't serve: the backup list and the restore ----

// How long a restore in a child may take to make its working file: far more than it needs.
constexpr auto kWorkingFileDeadline = std::chrono::seconds(60);

class GxServeBackupsTest : public GxServeTest {
 protected:
  std::filesystem::path library_root() const { return std::filesystem::path(library_); }
  std::filesystem::path index_file() const { return library_root() / ".glimmerbox" / "library.db"; }
  std::filesystem::path working_file() const {
    return library_root() / ".glimmerbox" / "library.db.restoring";
  }
  std::filesystem::path set_aside_root() const {
    return library_root() / ".glimmerbox" / "backups" / "set-aside";
  }
  std::string index_hash() const {
    return hash::sha256_hex(glimmerbox_test::read_file(index_file()));
  }
  // Makes the library, backs it up once and stops; gives the backup's name and the library id.
  std::pair<std::string, std::string> library_with_a_backup() {
    GxServe serve({"--library", library_, "--create"});
    const json::Json ready = serve.json_line();
    serve.send("backup\n");
    const json::Json made = serve.json_line();
    serve.send("quit\n");
    EXPECT_EQ(serve.exit_code(), 0) << serve.stderr_text();
    return {made.value("backup", std::string()), ready.value("library_id", std::string())};
  }
  GxServe restore_child(const std::string& name, std::string_view location = "library") {
    return GxServe({"--library", library_, "--restore", name, "--location", std::string(location)});
  }
};

TEST_F(GxServeBackupsTest, ARestoreWhileTheLibraryIsServedChangesNothingAndAfterQuitItRuns) {
  const auto [backup, library_id] = library_with_a_backup();
  ASSERT_FALSE(backup.empty());
  GxServe serve({"--library", library_});
  const json::Json ready = serve.json_line();
  const auto port = ready["port"].get<std::uint16_t>();
  SimulatedPhone phone;
  pair_with(serve, port, "Kitchen phone", phone);

  GxServe refused = restore_child(backup);
  EXPECT_EQ(refused.exit_code(), 1);
  const std::string error = refused.stderr_text();
  EXPECT_NE(error.find(fmt::format("couldn't set {} aside (database is locked); is the server "
                                   "still running? Nothing was changed",
                                   index_file().string())),
            std::string::npos)
      << error;
  EXPECT_FALSE(std::filesystem::exists(working_file()));
  EXPECT_FALSE(std::filesystem::exists(set_aside_root()));
  auto info = phone.request("GET", "/v2/info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status(), 200);

  serve.send("quit\n");
  ASSERT_EQ(serve.exit_code(), 0);
  GxServe restored = restore_child(backup);
  const json::Json report = restored.json_line();
  EXPECT_EQ(restored.exit_code(), 0) << restored.stderr_text();
  EXPECT_EQ(report["recovered_items"], 0);
  ASSERT_TRUE(report["set_aside"].is_string()) << report.dump();
  // The index the server left, alone: checking that no one holds it adds no file beside it.
  std::vector<std::string> set_aside;
  for (const auto& entry :
       std::filesystem::directory_iterator(report["set_aside"].get<std::string>())) {
    set_aside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(set_aside, std::vector<std::string>{"library.db"});
  EXPECT_TRUE(std::filesystem::exists(index_file()));

  GxServe unknown = restore_child("library-20240101T000000.000Z-daily.db");
  EXPECT_EQ(unknown.exit_code(), 1);
  EXPECT_NE(unknown.stderr_text().find("there is no index backup"), std::string::npos);
}

TEST_F(GxServeBackupsTest, ARestoreKilledWhileItRecoversLeavesTheIndexAsItWas) {
  const auto [backup, library_id] = library_with_a_backup();
  ASSERT_FALSE(backup.empty());
  // Files the backup doesn't know, enough that recovering them takes a while.
  constexpr int kFiles = 4000;
  const auto month = library_root() / "2024" / "2024-01";
  std::filesystem::create_directories(month);
  for (int i = 0; i < kFiles; ++i) {
    glimmerbox_test::write_file(month / fmt::format("IMG_{:04}.jpg", i),
                                fmt::format("photo {}", i));
  }
  const std::string before = index_hash();
  {
    GxServe killed = restore_child(backup);
    const auto deadline = std::chrono::steady_clock::now() + kWorkingFileDeadline;
    while (!std::filesystem::exists(working_file()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    killed.signal(SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(working_file()));
  }
  EXPECT_EQ(index_hash(), before);
  EXPECT_FALSE(std::filesystem::exists(set_aside_root()));

  GxServe again = restore_child(backup);
  const json::Json report = again.json_line();
  EXPECT_EQ(again.exit_code(), 0) << again.stderr_text();
  EXPECT_EQ(report["recovered_items"], kFiles);
  EXPECT_FALSE(std::filesystem::exists(working_file()));
}

TEST_F(GxServeBackupsTest, TheBackupListHoldsBothPlacesNewestFirst) {
  const auto [newest, library_id] = library_with_a_backup();
  ASSERT_FALSE(newest.empty());
  const auto on_drive = library_root() / ".glimmerbox" / "backups";
  const auto on_pc = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "Glimmerbox" /
                     "index-backups" / library_id;
  ASSERT_TRUE(std::filesystem::exists(on_pc / newest));
  // Serving made a daily backup at start: only the one made by the command stays.
  for (const auto& entry : std::filesystem::directory_iterator(on_drive)) {
    if (entry.is_regular_file() && entry.path().filename() != newest) {
      std::filesystem::remove(entry.path());
    }
  }
  const std::string older = "library-20240101T000000.000Z-daily.db";
  std::filesystem::copy_file(on_drive / newest, on_pc / older);
  const std::string broken = "library-20230101T000000.000Z-daily.db";
  glimmerbox_test::write_file(on_drive / broken, "not a database, named like a backup");

  GxServe listing({"--library", library_, "--list-backups"});
  const std::string text = listing.line().value_or("");
  const json::Json rows = json::parse(text).value_or(json::Json());
  EXPECT_EQ(listing.exit_code(), 0) << listing.stderr_text();
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {newest, "library"}, {newest, "this_pc"}, {older, "this_pc"}, {broken, "library"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rows[i]["name"], expected[i].first) << i;
    EXPECT_EQ(rows[i]["location"], expected[i].second) << i;
    EXPECT_EQ(rows[i]["kind"], "daily") << i;
  }
  EXPECT_EQ(rows[0]["summary"]["schema_version"], 11);
  EXPECT_EQ(rows[0]["problem"], nullptr);
  EXPECT_EQ(rows[3]["summary"], nullptr);
  ASSERT_TRUE(rows[3]["problem"].is_string());
  EXPECT_NE(rows[3]["problem"].get<std::string>().find("not a database"), std::string::npos)
      << rows[3]["problem"];
  // Members in their fixed order.
  std::size_t at = 0;
  for (const char* key : {"name", "location", "kind", "made_at", "summary", "problem"}) {
    const std::size_t found = text.find(fmt::format("\"{}\":", key));
    EXPECT_GE(found, at) << key << " in " << text;
    at = found;
  }
}

// gx-serve with a relay of the test's own, trusted through SSL_CERT_FILE.
class GxServeRelayTest : public GxServeTest {
 protected:
  GxServeRelayTest() {
    env_.set("GLIMMERBOX_RELAY", relay_.endpoint().c_str());
    env_.set("SSL_CERT_FILE", relay_.certificate_file().c_str());
  }

  glimmerbox_test::TestRelay relay_;
  glimmerbox_test::ScopedEnv env_;
};

// The bearer token of the n-th connection's upgrade, after checking the order of the fields.
std::string bearer_of(glimmerbox_test::TestRelay& relay, std::size_t n) {
  const auto connection = relay.connection(n);
  EXPECT_TRUE(connection);
  if (!connection) {
    return {};
  }
  const auto upgrade = connection->upgrade();
  EXPECT_TRUE(upgrade);
  if (!upgrade) {
    return {};
  }
  const std::string bearer = upgrade->field("authorization").value_or("");
  EXPECT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  return bearer.substr(std::min<std::size_t>(bearer.size(), 7));
}

TEST_F(GxServeRelayTest, ConnectsWithTheLibrarysSecretInviteAndAccount) {
  auto layout = layout::create_library(library_);
  ASSERT_TRUE(layout) << layout.error().display();
  const std::string token(64, 'f');
  ASSERT_TRUE(relay::save_account(*layout, relay::Account{"a@example.org", token}));
  glimmerbox_test::write_file(platform::relay_invite_key_path(), "  invite-7\n");

  std::string first_bearer;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    GxServe serve({"--library", library_});
    ASSERT_TRUE(serve.json_line().contains("port"));
    const auto connection = relay_.connection(run + 1);
    ASSERT_TRUE(connection);
    const auto upgrade = connection->upgrade();
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->target, "/v1/desktop/" + uuid_text(layout->library_id));
    ASSERT_GE(upgrade->fields.size(), 3u);
    const std::vector<std::string> last_three = {upgrade->fields[upgrade->fields.size() - 3].first,
                                                 upgrade->fields[upgrade->fields.size() - 2].first,
                                                 upgrade->fields.back().first};
    EXPECT_EQ(last_three,
              (std::vector<std::string>{"authorization", "x-gx-invite", "x-gx-account"}));
    EXPECT_EQ(upgrade->field("x-gx-invite"), "invite-7");
    EXPECT_EQ(upgrade->field("x-gx-account"), token);
    const std::string bearer = bearer_of(relay_, run + 1);
    EXPECT_EQ(bearer.size(), 64u);
    EXPECT_TRUE(hash::decode_hex(bearer)) << bearer;
    if (run == 0) {
      first_bearer = bearer;
    } else {
      EXPECT_EQ(bearer, first_bearer);  // the secret is made once
    }

    // A code through the relay; its answer shows the session stands.
    serve.send("pair-code Kitchen phone\n");
    const json::Json code = serve.json_line();
    EXPECT_EQ(code, (json::Json{{"code", "482913"}, {"expires_at", "2026-12-27T10:00:00Z"}}));
    ASSERT_TRUE(connection->wait_for_texts(1));
    const auto sent = json::parse(connection->texts()[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(connection->texts()[0], json::dump_compact(*sent));  // compact, members sorted
    EXPECT_EQ(sent->at("type"), "create_code");
    EXPECT_EQ(sent->at("payload").at("id"), uuid_text(layout->library_id));
    EXPECT_EQ(sent->at("payload").at("r"), relay_.endpoint());
    serve.send("relay-status\n");
    const json::Json status = serve.json_line();
    EXPECT_EQ(status.at("state"), "connected") << status.dump();
    EXPECT_EQ(status.at("origin"), relay_.endpoint());
    serve.send("withdraw-code\n");
    EXPECT_EQ(serve.line(), R"({"asked":true})");
    ASSERT_TRUE(connection->wait_for_texts(2));
    EXPECT_EQ(connection->texts()[1], R"({"type":"withdraw_code"})");

    serve.send("quit\n");
    EXPECT_EQ(serve.exit_code(), 0);
    // Stopping closed the connection with a close frame.
    ASSERT_TRUE(connection->wait_closed());
    EXPECT_EQ(connection->close_received(), 1000);
    const std::string log = serve.stderr_text();
    EXPECT_EQ(count_lines_with(log, "created the library's relay secret (relay.key)"), 1 - run)
        << log;
    EXPECT_EQ(count_lines_with(log, ": connected to the relay"), 1) << log;
  }
  const std::string key_file =
      glimmerbox_test::read_file(layout::metadata_dir(layout->root) / "relay.key");
  EXPECT_TRUE(key_file.starts_with("GXP1"));
  EXPECT_EQ(key_file.find(first_bearer), std::string::npos);

  // Taken over by another user: the old secret is set aside and a new one made.
  dirs_.use_other_user();
  auto moved = moved::move_library_here(*layout, server_config_defaults());
  ASSERT_TRUE(moved) << moved.error().message();
  GxServe serve({"--library", library_});
  ASSERT_TRUE(serve.json_line().contains("port"));
  const std::string new_bearer = bearer_of(relay_, 3);
  EXPECT_EQ(new_bearer.size(), 64u);
  EXPECT_NE(new_bearer, first_bearer);
  EXPECT_EQ(relay_.connection(3)->upgrade()->field("x-gx-account"), std::nullopt);
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

TEST_F(GxServeRelayTest, QuitEndsAnAttemptThatGetsNoTlsAnswer) {
  relay_.set_default_script(
      glimmerbox_test::RelayScript{glimmerbox_test::RelayScript::Mode::SilentTls});
  GxServe serve({"--library", library_, "--create"});
  ASSERT_TRUE(serve.json_line().contains("port"));
  ASSERT_TRUE(relay_.connection(1));
  serve.send("relay-status\n");
  EXPECT_EQ(serve.json_line().at("state"), "connecting");
  // Stopping doesn't wait for the attempt's limit (longer than this test waits).
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  const std::string log = serve.stderr_text();
  EXPECT_EQ(count_lines_with(log, "server stopped"), 1) << log;
  EXPECT_EQ(count_lines_with(log, "didn't end in time"), 0) << log;
  EXPECT_EQ(relay_.upgrades(), 0u);
}

TEST_F(GxServeTest, TheRelayRunsOnlyWhenAnAcceptableEndpointIsNamed) {
  glimmerbox_test::TestRelay relay;
  glimmerbox_test::ScopedEnv env;
  const struct {
    const char* value;
    std::string warning;
  } cases[] = {
      {nullptr, ""},
      {"off", ""},
      {"OFF", ""},
      {"http://example.org",
       "relay not started: relay address must start with https:// (http:// is only for a relay "
       "on this PC): http://example.org"},
      {"wss://127.0.0.1:1",
       "relay not started: relay address must start with https:// or http://: "
       "wss://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    env.set("GLIMMERBOX_RELAY", c.value);
    GxServe serve({"--library", library_, "--create"});
    ASSERT_TRUE(serve.json_line().contains("port"));
    serve.send("relay-status\n");
    EXPECT_EQ(serve.line(), "null");
    serve.send("pair-code\n");
    EXPECT_TRUE(serve.json_line().contains("error"));
    serve.send("quit\n");
    EXPECT_EQ(serve.exit_code(), 0);
    const std::string log = serve.stderr_text();
    EXPECT_EQ(count_lines_with(log, "relay not started"), c.warning.empty() ? 0 : 1) << log;
    if (!c.warning.empty()) {
      EXPECT_EQ(count_lines_with(log, c.warning), 1) << log;
    }
  }
  // In plain, to a relay on this PC.
  env.set("GLIMMERBOX_RELAY", relay.plain_endpoint().c_str());
  GxServe serve({"--library", library_});
  ASSERT_TRUE(serve.json_line().contains("port"));
  serve.send("pair-code\n");
  EXPECT_EQ(serve.json_line().at("code"), "482913");
  EXPECT_TRUE(relay.connection(1)->upgrade());
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  EXPECT_EQ(relay.connections(), 1u);
}

}  // namespace
}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server {
namespace {

// One number from the served index, read beside gx-serve as another reader of the file.
std::int64_t index_number(const std::string& library, const std::string& sql) {
  auto conn = sqlite::Connection::open(
      std::filesystem::path(library) / ".glimmerbox" / "library.db", SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn);
  if (!conn) {
    return -1;
  }
  auto value = conn->query_int64(sql);
  EXPECT_TRUE(value) << sql;
  return value.value_or(-1);
}

TEST_F(GxServeTest, APhotoIsVerifiedThenFreed) {
  GxServe serve({"--library", library_, "--create"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << ready.dump();
  SimulatedPhone phone;
  pair_with(serve, ready["port"].get<std::uint16_t>(), "Hall phone", phone);
  const auto send = [&](std::string_view method, const std::string& path,
                        std::string_view body = {}) {
    auto answer = phone.request(method, path, body);
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), 200) << method << " " << path << ": " << answer->body;
    return json::parse(answer->body).value_or(json::Json());
  };

  // The photo in one chunk, then its manifest, thumbnail and preview.
  const std::string data(1000, 'p');
  const std::string sha256 = hash::sha256_hex(data);
  const std::string upload = "5a0c3e1f-7b2d-4c8e-9f10-2a3b4c5d6e7f";
  static constexpr std::size_t kChunk = 8 * 1024 * 1024;
  auto chunk =
      phone.request("PUT", fmt::format("/v2/uploads/{}/chunks/0", upload), data,
                    with<glimmerbox_test::RequestOptions>([](auto& o) { o.chunk_size = kChunk; }));
  ASSERT_TRUE(chunk && chunk->status() == 200) << (chunk ? chunk->body : chunk.error());
  send("PUT", fmt::format("/v2/uploads/{}/seal", upload),
       fmt::format(R"({{"size":1000,"chunk_size":{},"chunk_count":1,"sha256":"{}"}})", kChunk,
                   sha256));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (send("GET", "/v2/uploads/" + upload)["state"] != "verified" &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  const std::string key = hash::sha256_hex(phone.device_id() + ":IMG-1");
  const json::Json manifest = {{"manifest_version", 1},
                               {"device_id", phone.device_id()},
                               {"local_id", "IMG-1"},
                               {"media_type", "photo"},
                               {"captured_at", "2024-03-05T10:00:00Z"},
                               {"resources", json::Json::array({{{"role", "original"},
                                                                 {"sha256", sha256},
                                                                 {"size", 1000},
                                                                 {"filename", "IMG_0001.JPG"},
                                                                 {"mime", "image/jpeg"}}})}};
  EXPECT_EQ(send("PUT", "/v2/assets/" + key, json::dump_compact(manifest))["state"], "stored");
  const std::string header = fmt::format(
      R"({{"height":90,"modified_at":"2024-03-06T11:00:00Z","source_sha256":"{}","width":120}})",
      sha256);
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "a small picture";
  const auto n = static_cast<std::uint32_t>(header.size());
  const std::string pack = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                       static_cast<char>(n >> 8), static_cast<char>(n)} +
                           header + jpeg;
  for (const std::string_view kind : {"thumb", "preview"}) {
    send("PUT", fmt::format("/v2/assets/{}/derived/{}", key, kind), pack);
  }

  // Verified: queued first, then done with its one file read back.
  const std::string id = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  const std::string keys = json::dump_compact(json::Json{{"asset_keys", {key}}});
  const json::Json queued = send("PUT", "/v2/verifications/" + id, keys);
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_EQ(queued["total_bytes"], 1000);
  json::Json status;
  do {
    status = send("GET", "/v2/verifications/" + id);
  } while (status["state"] != "done" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status["checked_bytes"], 1000) << status.dump();
  EXPECT_EQ(status["checked_bytes"], status["total_bytes"]);
  const json::Json& result = status["results"][key];
  EXPECT_EQ(result["result"], "verified") << status.dump();
  EXPECT_TRUE(result["verified_at"].is_string());
  EXPECT_EQ(result["resources"],
            json::Json::parse(
                fmt::format(R"([{{"sha256":"{}","role":"original","size":1000}}])", sha256)));
  EXPECT_TRUE(status["valid_for_s"].is_number());

  // Freed: the item takes a new change number once, and only the first time.
  const std::string seq_sql = "SELECT value FROM counters WHERE name = 'seq'";
  const std::string item_seq = "SELECT seq FROM assets WHERE asset_key = '" + key + "'";
  const std::int64_t before = index_number(library_, seq_sql);
  EXPECT_EQ(send("POST", "/v2/assets/freed", keys)["recorded"], 1);
  EXPECT_EQ(index_number(library_, seq_sql), before + 1);
  EXPECT_EQ(index_number(library_, item_seq), before + 1);
  EXPECT_EQ(index_number(library_,
                         "SELECT COUNT(*) FROM assets WHERE freed_at IS NOT NULL AND "
                         "asset_key = '" +
                             key + "'"),
            1);
  // The changes feed lists the item as freed under its new number.
  const json::Json feed =
      send("POST", "/v2/library/changes", fmt::format(R"({{"since": {}}})", before));
  ASSERT_EQ(feed["assets"].size(), 1u) << feed.dump();
  EXPECT_EQ(feed["assets"][0]["asset_key"], key);
  EXPECT_EQ(feed["assets"][0]["seq"], before + 1);
  EXPECT_EQ(feed["assets"][0]["freed"], true);
  EXPECT_EQ(send("POST", "/v2/assets/freed", keys)["recorded"], 1);
  EXPECT_EQ(index_number(library_, seq_sql), before + 1);
  EXPECT_EQ(index_number(library_, item_seq), before + 1);
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

}  // namespace
}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server {
namespace {

// Writes a stored file into the library and its row into the index (as gx-serve isn't running),
// stored and verified 31 days ago; gives its hash.
std::string back_dated_blob(const std::string& library, const std::string& path,
                            std::string_view content, std::optional<std::string> sha256 = {}) {
  const std::filesystem::path file = std::filesystem::path(library) / path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  const std::string hash = sha256.value_or(hash::sha256_hex(content));
  const std::string stored_at =
      *format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                      std::chrono::days(31));
  auto conn = sqlite::Connection::open(
      std::filesystem::path(library) / ".glimmerbox" / "library.db", SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(conn);
  if (conn) {
    EXPECT_TRUE(conn->execute(fmt::format(
        "INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at) VALUES ('{}', {}, "
        "'stored', '{}', '{}', '{}')",
        hash, content.size(), path, stored_at, stored_at)));
  }
  return hash;
}

// Waits, with a generous deadline, for the index to show what the test waits for.
bool soon_in_index(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    ::usleep(50'000);
  }
  return done();
}

// The names of a process's threads, as /proc shows them.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::string name = glimmerbox_test::read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') {
      name.pop_back();
    }
    names.push_back(std::move(name));
  }
  return names;
}

// The bytes a process has read so far, as /proc shows them.
std::uint64_t bytes_read(pid_t pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") {
      return value;
    }
  }
  return 0;
}

TEST_F(GxServeTest, TheFirstRecheckMarksTheEditedAndTheDeletedFile) {
  {
    GxServe create({"--library", library_, "--create"});
    ASSERT_TRUE(create.json_line().contains("port")) << create.stderr_text();
    create.send("quit\n");
    ASSERT_EQ(create.exit_code(), 0);
  }
  const std::string fine = back_dated_blob(library_, "2024/fine.jpg", "kept as stored");
  const std::string edited = back_dated_blob(library_, "2024/edited.jpg", "before the edit");
  const std::string deleted = back_dated_blob(library_, "2024/deleted.jpg", "soon gone");
  std::ofstream(std::filesystem::path(library_) / "2024/edited.jpg") << "after the edit";
  std::filesystem::remove(std::filesystem::path(library_) / "2024/deleted.jpg");

  GxServe serve({"--library", library_});
  ASSERT_TRUE(serve.json_line().contains("port")) << serve.stderr_text();
  EXPECT_TRUE(soon_in_index([&] {
    return index_number(library_, "SELECT COUNT(*) FROM blobs WHERE checked_at IS NOT NULL") == 3;
  })) << serve.stderr_text();
  const auto problem = [&](const std::string& hash) {
    return index_number(
        library_,
        fmt::format("SELECT CASE check_problem WHEN 'changed' THEN 1 WHEN 'missing' THEN 2 ELSE 0 "
                    "END FROM blobs WHERE sha256 = '{}'",
                    hash));
  };
  EXPECT_EQ(problem(fine), 0);
  EXPECT_EQ(problem(edited), 1);
  EXPECT_EQ(problem(deleted), 2);
  const std::vector<std::string> names = thread_names(serve.pid());
  EXPECT_NE(std::find(names.begin(), names.end(), recheck::kRecheckThreadName), names.end());
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

TEST_F(GxServeTest, QuitDuringTheRecheckOfALargeFileEndsWithinTheDeadline) {
  {
    GxServe create({"--library", library_, "--create"});
    ASSERT_TRUE(create.json_line().contains("port")) << create.stderr_text();
    create.send("quit\n");
    ASSERT_EQ(create.exit_code(), 0);
  }
  // Holes read back as zeros: hashing this takes far longer than the deadline on any machine.
  const std::string path = "videos/long.mov";
  back_dated_blob(library_, path, "", std::string(64, 'a'));
  const std::uint64_t size = 256ULL << 30;
  ASSERT_EQ(::truncate((std::filesystem::path(library_) / path).c_str(), static_cast<off_t>(size)),
            0);

  GxServe serve({"--library", library_});
  ASSERT_TRUE(serve.json_line().contains("port")) << serve.stderr_text();
  const pid_t pid = serve.pid();
  ASSERT_TRUE(soon_in_index([&] { return bytes_read(pid) > (256ULL << 20); }));
  const auto start = std::chrono::steady_clock::now();
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, http::kShutdownDeadline);
  EXPECT_EQ(index_number(library_, "SELECT COUNT(*) FROM blobs WHERE checked_at IS NOT NULL"), 0);
}

// Uploads `bytes` as the one file of a new item of the phone, with no thumbnail or preview; gives
// its asset key.
std::string upload_item(SimulatedPhone& phone, std::string_view local_id, const std::string& bytes,
                        std::string_view media_type, std::string_view filename) {
  const auto send = [&](std::string_view method, const std::string& path, std::string_view body,
                        glimmerbox_test::RequestOptions options = {}) {
    auto answer = phone.request(method, path, body, options);
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), 200) << method << " " << path << ": " << answer->body;
    return json::parse(answer->body).value_or(json::Json());
  };
  const std::string sha256 = hash::sha256_hex(bytes);
  const std::string upload = uuid_text(*new_uuid());
  static constexpr std::size_t kChunk = 8 * 1024 * 1024;
  // An empty file is sealed with no chunk at all.
  if (!bytes.empty()) {
    send("PUT", fmt::format("/v2/uploads/{}/chunks/0", upload), bytes,
         with<glimmerbox_test::RequestOptions>([](auto& o) { o.chunk_size = kChunk; }));
  }
  send("PUT", fmt::format("/v2/uploads/{}/seal", upload),
       fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":{},"sha256":"{}"}})", bytes.size(),
                   kChunk, bytes.empty() ? 0 : 1, sha256));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (send("GET", "/v2/uploads/" + upload, {})["state"] != "verified" &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  const std::string key = hash::sha256_hex(phone.device_id() + ":" + std::string(local_id));
  const json::Json manifest = {{"manifest_version", 1},
                               {"device_id", phone.device_id()},
                               {"local_id", local_id},
                               {"media_type", media_type},
                               {"resources", json::Json::array({{{"role", "original"},
                                                                 {"sha256", sha256},
                                                                 {"size", bytes.size()},
                                                                 {"filename", filename}}})}};
  EXPECT_EQ(send("PUT", "/v2/assets/" + key, json::dump_compact(manifest))["state"], "stored");
  return key;
}

std::string index_text(const std::string& library, const std::string& sql) {
  auto conn = sqlite::Connection::open(
      std::filesystem::path(library) / ".glimmerbox" / "library.db", SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn);
  auto value = conn ? conn->query_text(sql) : std::unexpected(sqlite::Error{});
  EXPECT_TRUE(value) << sql;
  return value.value_or("");
}

TEST_F(GxServeTest, ItemsUploadedWithoutImagesGetThemFromThePcTenMinutesLater) {
  namespace media = glimmerbox_test::media;
  std::string payload;
  std::vector<std::string> keys;
  SimulatedPhone phone;
  {
    GxServe serve({"--library", library_, "--create"});
    const json::Json ready = serve.json_line();
    ASSERT_TRUE(ready.contains("port")) << ready.dump();
    serve.send("pair Hall phone\n");
    payload = serve.line().value_or("");
    auto paired = phone.pair(
        payload, with<PairOptions>([&](auto& o) { o.port = ready["port"].get<std::uint16_t>(); }));
    ASSERT_TRUE(paired && paired->http.status == 200);
    const std::filesystem::path video = folder_ / "clip.mp4";
    const media::Picture frame = media::marked_picture(64, 32);
    ASSERT_TRUE(media::write_h264_mp4(video, 64, 32, {frame, frame}));
    keys = {
        upload_item(phone, "IMG-1", media::tagged_jpeg(media::marked_picture(800, 600), 6), "photo",
                    "IMG_0001.JPG"),
        upload_item(phone, "IMG-2", media::heic_turned_by_irot(media::marked_picture(300, 600)),
                    "photo", "IMG_0002.HEIC"),
        upload_item(phone, "VID-1", glimmerbox_test::read_file(video), "video", "VID_0001.MP4")};
    serve.send("quit\n");
    ASSERT_EQ(serve.exit_code(), 0);
  }
  // Stored 11 minutes ago, as if the phone had sent nothing since.
  {
    auto conn = sqlite::Connection::open(
        std::filesystem::path(library_) / ".glimmerbox" / "library.db", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    const std::string back =
        *format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                        std::chrono::minutes(11));
    ASSERT_TRUE(conn->execute(fmt::format("UPDATE assets SET stored_at = '{}'", back)));
  }
  const std::string seq_sql = "SELECT value FROM counters WHERE name = 'seq'";
  const std::int64_t before = index_number(library_, seq_sql);

  GxServe serve({"--library", library_});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << ready.dump();
  ASSERT_TRUE(phone.assume_paired(payload, phone.device_id(), ready["port"].get<std::uint16_t>()));
  ASSERT_TRUE(soon_in_index([&] {
    return index_number(library_, "SELECT COUNT(*) FROM derived WHERE made_by_pc = 1") == 6;
  })) << serve.stderr_text();
  const std::vector<std::string> names = thread_names(serve.pid());
  EXPECT_NE(std::find(names.begin(), names.end(), pc_previews::kPcPreviewsThreadName), names.end());
  // Upright: the photo stored turned and the HEIC at their shown sizes, the video as filmed.
  EXPECT_EQ(index_text(library_,
                       "SELECT group_concat(width || 'x' || height, ' ') FROM (SELECT "
                       "d.width, d.height FROM derived d JOIN assets a USING (asset_key) "
                       "WHERE d.kind = 'preview' ORDER BY a.local_id)"),
            "800x600 300x600 64x32");

  const auto send = [&](std::string_view method, const std::string& path, std::string_view body) {
    auto answer = phone.request(method, path, body);
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), 200) << method << " " << path << ": " << answer->body;
    return answer ? answer->body : std::string();
  };
  // The feed lists the three under new numbers, each with both images.
  const json::Json feed =
      json::parse(send("POST", "/v2/library/changes", fmt::format(R"({{"since": {}}})", before)))
          .value_or(json::Json());
  ASSERT_EQ(feed["assets"].size(), 3u) << feed.dump();
  for (const json::Json& asset : feed["assets"]) {
    EXPECT_GT(asset["seq"].get<std::int64_t>(), before);
    EXPECT_EQ(asset["derived"], (json::Json{{"thumb", true}, {"preview", true}})) << asset.dump();
  }
  // The thumbnails pack carries the PC's files, with no phone version.
  const std::string pack =
      send("POST", "/v2/library/thumbs", json::dump_compact(json::Json{{"asset_keys", keys}}));
  ASSERT_GE(pack.size(), 4u);
  const std::size_t header_size =
      static_cast<std::uint8_t>(pack[0]) << 24 | static_cast<std::uint8_t>(pack[1]) << 16 |
      static_cast<std::uint8_t>(pack[2]) << 8 | static_cast<std::uint8_t>(pack[3]);
  const json::Json header = json::parse(pack.substr(4, header_size)).value_or(json::Json());
  const std::string payload_bytes = pack.substr(4 + header_size);
  ASSERT_EQ(header["items"].size(), 3u) << header.dump();
  std::string photo_thumb;
  for (const json::Json& item : header["items"]) {
    const std::string key = item["asset_key"].get<std::string>();
    EXPECT_TRUE(item["modified_at"].is_null());
    const std::string bytes =
        payload_bytes.substr(item["offset"].get<std::size_t>(), item["length"].get<std::size_t>());
    const std::string path = index_text(
        library_, "SELECT path FROM derived WHERE kind = 'thumb' AND asset_key = '" + key + "'");
    EXPECT_EQ(bytes, glimmerbox_test::read_file(std::filesystem::path(library_) / path));
    if (key == keys[0]) {
      photo_thumb = bytes;
    }
  }

  // The phone sends as its own thumbnail the very JPEG the PC made: the row becomes the phone's
  // and the file, whose name is the same, stays.
  const std::string thumb_path = index_text(
      library_, "SELECT path FROM derived WHERE kind = 'thumb' AND asset_key = '" + keys[0] + "'");
  const std::string thumb_header = fmt::format(
      R"({{"height":400,"source_sha256":"{}","width":533}})",
      index_text(library_, "SELECT sha256 FROM resources WHERE asset_key = '" + keys[0] + "'"));
  const auto n = static_cast<std::uint32_t>(thumb_header.size());
  const std::string phone_pack = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                             static_cast<char>(n >> 8), static_cast<char>(n)} +
                                 thumb_header + photo_thumb;
  send("PUT", fmt::format("/v2/assets/{}/derived/thumb", keys[0]), phone_pack);
  EXPECT_EQ(index_text(library_,
                       "SELECT made_by_pc || ' ' || path FROM derived WHERE kind = "
                       "'thumb' AND asset_key = '" +
                           keys[0] + "'"),
            "0 " + thumb_path);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(library_) / thumb_path));
  serve.send("quit\n");
  ASSERT_EQ(serve.exit_code(), 0);

  auto conn = sqlite::Connection::open(
      std::filesystem::path(library_) / ".glimmerbox" / "library.db", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  const auto counts = pc_previews::status_counts(*conn);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (pc_previews::StatusCounts{3, 0}));
}

// Files a phone uploads as photos and videos that aren't one of the formats phones write, or that
// are damaged: each is tried once with its problem and gets no images, nothing reads the files
// elsewhere on the PC that they name, and the libraries' messages reach the log as at most one
// line per item (gx-serve's log is its standard error: nothing else may appear there).
TEST_F(GxServeTest, HostileAndDamagedUploadsAreRecordedAsProblemsWithoutOpeningOtherFiles) {
  namespace media = glimmerbox_test::media;
  // The files elsewhere on the PC that the hostile ones name, watched for any opening.
  const std::filesystem::path outside = folder_ / "outside";
  std::filesystem::create_directories(outside);
  const media::Picture frame = media::marked_picture(64, 32);
  ASSERT_TRUE(media::write_h264_mp4(outside / "clip.mp4", 64, 32, {frame, frame}));
  std::ofstream(outside / "photo.jpg", std::ios::binary) << media::tagged_jpeg(frame, 1);

  struct Case {
    media::HostileFile file;
    bool video;
    std::string problem;  // the start of the recorded problem
  };
  const std::string no_video =
      "no decoder for this video: it isn't an MP4, QuickTime, Matroska or WebM file";
  const std::string no_photo =
      "no decoder for this file: it isn't a JPEG, PNG, HEIF, WebP, GIF or TIFF picture";
  std::vector<Case> cases;
  for (auto& file : media::hostile_videos(outside / "clip.mp4", outside / "photo.jpg")) {
    cases.push_back({std::move(file), true, no_video});
  }
  for (auto& file : media::hostile_photos(outside / "photo.jpg")) {
    cases.push_back({std::move(file), false, no_photo});
  }
  for (auto& file : media::damaged_photos()) {
    cases.push_back({std::move(file), false, "decoding the photo: "});
  }

  std::string payload;
  SimulatedPhone phone;
  std::map<std::string, const Case*> by_key;
  {
    GxServe serve({"--library", library_, "--create"});
    const json::Json ready = serve.json_line();
    ASSERT_TRUE(ready.contains("port")) << ready.dump();
    serve.send("pair Hall phone\n");
    payload = serve.line().value_or("");
    auto paired = phone.pair(
        payload, with<PairOptions>([&](auto& o) { o.port = ready["port"].get<std::uint16_t>(); }));
    ASSERT_TRUE(paired && paired->http.status == 200);
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[n];
      by_key[upload_item(phone, fmt::format("ITEM-{}", n), c.file.bytes,
                         c.video ? "video" : "photo", c.file.name)] = &c;
    }
    serve.send("quit\n");
    ASSERT_EQ(serve.exit_code(), 0);
  }
  ASSERT_EQ(index_number(library_, "SELECT COUNT(*) FROM assets WHERE state = 'stored'"),
            static_cast<std::int64_t>(cases.size()));
  {
    auto conn = sqlite::Connection::open(
        std::filesystem::path(library_) / ".glimmerbox" / "library.db", SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    const std::string back =
        *format_rfc3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                        std::chrono::minutes(11));
    ASSERT_TRUE(conn->execute(fmt::format("UPDATE assets SET stored_at = '{}'", back)));
  }

  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), outside.c_str(), IN_OPEN | IN_ACCESS), 0);

  std::string log;
  {
    GxServe serve({"--library", library_});
    ASSERT_TRUE(serve.json_line().contains("port")) << serve.stderr_text();
    ASSERT_TRUE(soon_in_index([&] {
      return index_number(library_, "SELECT COUNT(*) FROM pc_preview_tries") ==
             static_cast<std::int64_t>(cases.size());
    })) << serve.stderr_text();
    serve.send("quit\n");
    ASSERT_EQ(serve.exit_code(), 0);
    log = serve.stderr_text();
  }

  for (const auto& [key, c] : by_key) {
    SCOPED_TRACE(c->file.name);
    const std::string problem = index_text(
        library_,
        "SELECT coalesce(problem, 'NULL') FROM pc_preview_tries WHERE asset_key = '" + key + "'");
    EXPECT_TRUE(problem.starts_with(c->problem)) << problem;
  }
  EXPECT_EQ(index_number(library_, "SELECT COUNT(*) FROM derived"), 0);
  EXPECT_EQ(index_number(library_, "SELECT COUNT(*) FROM pc_preview_tries WHERE problem IS NULL"),
            0);

  // Nothing opened or read the files outside the library.
  char events[4096];
  EXPECT_LE(::read(watch.get(), events, sizeof events), 0) << "a file outside the library was read";

  // Only our own log's lines; the libraries' messages as at most one WARN per item.
  int trouble = 0;
  std::set<std::string> paths_told;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = std::min(log.find('\n', start), log.size());
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    const std::size_t level = line.find(' ');
    ASSERT_NE(level, std::string::npos) << line;
    const std::string rest = line.substr(level + 1);
    EXPECT_TRUE(rest.starts_with("INFO glimmerbox_") || rest.starts_with("WARN glimmerbox_"))
        << "not a line of our log: " << line;
    if (!rest.starts_with("WARN ")) {
      continue;
    }
    if (rest.find("the media libraries reported trouble with a file") != std::string::npos) {
      ++trouble;
      const std::size_t path = rest.find("path=");
      ASSERT_NE(path, std::string::npos) << line;
      // path="..." when the path holds a space, else path=...
      const bool quoted = rest.compare(path + 5, 1, "\"") == 0;
      const std::size_t end = quoted ? rest.find('"', path + 6) + 1 : rest.find(' ', path);
      EXPECT_TRUE(paths_told.insert(rest.substr(path, end - path)).second)
          << "told twice: " << line;
    } else {
      EXPECT_NE(rest.find("couldn't announce the library on the network"), std::string::npos)
          << line;
    }
  }
  EXPECT_LE(trouble, static_cast<int>(cases.size())) << log;
}

}  // namespace
}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server {
namespace {

// The extra copy waits on files of a few hundred MiB: far longer than a request.
constexpr auto kCopyDeadline = std::chrono::seconds(180);

// Uploads one photo as a phone does: its chunk, the seal, then its manifest once verified.
void upload_photo(SimulatedPhone& phone, std::string_view local_id, const std::string& data) {
  static constexpr std::size_t kChunk = 8 * 1024 * 1024;
  const std::string sha256 = hash::sha256_hex(data);
  const std::string upload = uuid_text(*new_uuid());
  auto chunk =
      phone.request("PUT", fmt::format("/v2/uploads/{}/chunks/0", upload), data,
                    with<glimmerbox_test::RequestOptions>([](auto& o) { o.chunk_size = kChunk; }));
  ASSERT_TRUE(chunk && chunk->status() == 200) << (chunk ? chunk->body : chunk.error());
  auto sealed =
      phone.request("PUT", fmt::format("/v2/uploads/{}/seal", upload),
                    fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":1,"sha256":"{}"}})",
                                data.size(), kChunk, sha256));
  ASSERT_TRUE(sealed && sealed->status() == 200) << (sealed ? sealed->body : sealed.error());
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = phone.request("GET", "/v2/uploads/" + upload);
    if (status && json::parse(status->body).value_or(json::Json())["state"] == "verified") {
      break;
    }
    ::usleep(10'000);
  }
  const json::Json manifest = {{"manifest_version", 1},
                               {"device_id", phone.device_id()},
                               {"local_id", local_id},
                               {"media_type", "photo"},
                               {"resources", json::Json::array({{{"role", "original"},
                                                                 {"sha256", sha256},
                                                                 {"size", data.size()},
                                                                 {"filename", "IMG.JPG"},
                                                                 {"mime", "image/jpeg"}}})}};
  const std::string key = hash::sha256_hex(phone.device_id() + ":" + std::string(local_id));
  auto stored = phone.request("PUT", "/v2/assets/" + key, json::dump_compact(manifest));
  ASSERT_TRUE(stored && stored->status() == 200) << (stored ? stored->body : stored.error());
}

// A large stored file of zeros (holes) with its row, stored just now so that the re-check
// leaves it alone; written beside a serving gx-serve as the index allows.
void large_blob(const std::string& library, const std::string& path, std::uint64_t size) {
  const std::filesystem::path file = std::filesystem::path(library) / path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).close();
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
  const auto sha256 = hash::sha256_file_hex(file);
  ASSERT_TRUE(sha256 && *sha256);
  auto conn = sqlite::Connection::open(
      std::filesystem::path(library) / ".glimmerbox" / "library.db", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->set_busy_timeout(5000));
  const std::string now = now_rfc3339();
  ASSERT_TRUE(conn->execute(fmt::format(
      "INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at) VALUES ('{}', {}, "
      "'stored', '{}', '{}', '{}')",
      **sha256, size, path, now, now)));
}

json::Json copy_view_of(GxServe& serve) {
  serve.send("copy-view\n");
  return serve.json_line();
}

// Asks for the view until `done` holds for it or the deadline passes; the states seen on the way.
std::vector<std::string> view_until(GxServe& serve,
                                    const std::function<bool(const json::Json&)>& done) {
  std::vector<std::string> states;
  const auto deadline = std::chrono::steady_clock::now() + kCopyDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const json::Json view = copy_view_of(serve);
    const std::string state = view.is_object() ? view["state"].get<std::string>() : "none";
    if (states.empty() || states.back() != state) {
      states.push_back(state);
    }
    if (done(view)) {
      return states;
    }
    ::usleep(20'000);
  }
  ADD_FAILURE() << "the copy's view never got there; states seen: "
                << fmt::format("{}", fmt::join(states, ", "));
  return states;
}

bool up_to_date(const json::Json& view) {
  return view.is_object() && view["state"] == "up_to_date";
}

class GxServeCopyTest : public GxServeTest {
 protected:
  std::filesystem::path usb_ = folder_ / "usb";
  std::filesystem::path copy_ = usb_ / "Glimmerbox extra copy";
};

TEST_F(GxServeCopyTest, KeepsTheCopyOfAFilledLibraryAndFollowsItsFolder) {
  std::filesystem::create_directories(usb_);
  GxServe serve({"--library", library_, "--create", "--allow-copy-on-library-drive"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << serve.stderr_text();
  SimulatedPhone phone;
  pair_with(serve, ready["port"].get<std::uint16_t>(), "Hall phone", phone);
  upload_photo(phone, "IMG-1", std::string(1000, 'p'));
  // One large file, so that the copy is seen copying.
  large_blob(library_, "2024/long.mov", 256ULL << 20);
  EXPECT_EQ(copy_view_of(serve), json::Json());

  serve.send(fmt::format("copy-start {}\n", usb_.string()));
  EXPECT_EQ(serve.line(), "null") << serve.stderr_text();
  const auto states = view_until(serve, up_to_date);
  EXPECT_NE(std::find(states.begin(), states.end(), "copying"), states.end())
      << fmt::format("{}", fmt::join(states, ", "));
  const json::Json done = copy_view_of(serve);
  EXPECT_EQ(done["files_on_copy"], done["files_in_library"]);
  EXPECT_EQ(done["files_on_copy"], 2);
  EXPECT_EQ(done["connected"], true);
  EXPECT_TRUE(std::filesystem::exists(copy_ / ".glimmerbox/library.db"));
  const std::vector<std::string> names = thread_names(serve.pid());
  EXPECT_NE(std::find(names.begin(), names.end(), safekeeping::kExtraCopyThreadName), names.end());

  // The copy's folder taken away: away, while phones go on storing.
  const std::filesystem::path moved = folder_ / "usb-elsewhere";
  std::filesystem::rename(usb_, moved);
  EXPECT_EQ(copy_view_of(serve)["state"], "away");
  upload_photo(phone, "IMG-2", std::string(2000, 'q'));
  std::filesystem::rename(moved, usb_);
  serve.send("copy-now\n");
  EXPECT_EQ(serve.line(), "null");
  view_until(serve,
             [](const json::Json& view) { return up_to_date(view) && view["files_on_copy"] == 3; });
  serve.send("copy-put-back\n");
  EXPECT_EQ(serve.line(), R"({"put_back":0,"not_possible":0})");
  serve.send("copy-stop\n");
  EXPECT_EQ(serve.line(), "null");
  EXPECT_EQ(copy_view_of(serve), json::Json());
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  EXPECT_EQ(count_lines_with(serve.stderr_text(), "extra copy brought up to date"), 2)
      << serve.stderr_text();
}

TEST_F(GxServeCopyTest, AKillDuringALargeFileLeavesOnlyItsPartFile) {
  std::filesystem::create_directories(usb_);
  {
    GxServe create({"--library", library_, "--create"});
    ASSERT_TRUE(create.json_line().contains("port")) << create.stderr_text();
    create.send("quit\n");
    ASSERT_EQ(create.exit_code(), 0);
  }
  const std::string path = "videos/long.mov";
  large_blob(library_, path, 384ULL << 20);
  const std::filesystem::path incoming = copy_ / ".glimmerbox" / "incoming";
  const auto part_files = [&] {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(incoming, error)) {
      if (entry.path().extension() == ".part") {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  };
  {
    GxServe serve({"--library", library_, "--allow-copy-on-library-drive"});
    ASSERT_TRUE(serve.json_line().contains("port")) << serve.stderr_text();
    serve.send(fmt::format("copy-start {}\n", usb_.string()));
    EXPECT_EQ(serve.line(), "null") << serve.stderr_text();
    const auto deadline = std::chrono::steady_clock::now() + kCopyDeadline;
    while (part_files().empty() && std::chrono::steady_clock::now() < deadline) {
      ::usleep(1000);
    }
    serve.signal(SIGKILL);
    ASSERT_EQ(part_files().size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(copy_ / path));
  EXPECT_EQ(index_number(library_, "SELECT COUNT(*) FROM extra_copy_files"), 0);

  GxServe again({"--library", library_, "--allow-copy-on-library-drive"});
  ASSERT_TRUE(again.json_line().contains("port")) << again.stderr_text();
  view_until(again, up_to_date);
  EXPECT_EQ(part_files(), std::vector<std::string>{});
  EXPECT_EQ(index_number(library_, fmt::format("SELECT COUNT(*) FROM extra_copy_files WHERE "
                                               "path = '{}' AND problem IS NULL",
                                               path)),
            1);
  again.send("quit\n");
  EXPECT_EQ(again.exit_code(), 0);
}

}  // namespace
}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server {
namespace {

// ---- Phones away from home, through the relay ----

// Bytes that differ from seed to seed and within a file.
std::string content(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The phone's requests through the relay's tunnel on this connection.
void away_from_home(SimulatedPhone& phone,
                    const std::shared_ptr<glimmerbox_test::RelayConnection>& connection) {
  phone.use_transport([connection](const glimmerbox_test::HttpRequest& request) {
    return connection->exchange(request);
  });
}

TEST_F(GxServeRelayTest, APhoneAwayFromHomePairsByCodeUploadsAndReadsAsAtHome) {
  GxServe serve({"--library", library_, "--create"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << ready.dump();
  const auto connection = relay_.connection(1);
  ASSERT_TRUE(connection && connection->upgrade());

  // The phone takes the payload from the relay by the code the desktop shows.
  serve.send("pair-code Travel phone\n");
  const json::Json code = serve.json_line();
  ASSERT_TRUE(code.contains("code")) << code.dump();
  const std::optional<std::string> payload =
      relay_.payload_for_code(code["code"].get<std::string>());
  ASSERT_TRUE(payload);
  SimulatedPhone phone;
  away_from_home(phone, connection);
  auto paired = phone.pair(*payload);
  ASSERT_TRUE(paired) << paired.error();
  ASSERT_EQ(paired->http.status, 200) << paired->body;
  EXPECT_TRUE(paired->reply->pending);
  serve.send("allow " + phone.device_id() + "\n");
  EXPECT_EQ(serve.line(), R"({"allowed":true})");

  const auto send = [&](std::string_view method, const std::string& path,
                        std::string_view body = {},
                        const glimmerbox_test::RequestOptions& options = {}) {
    auto answer = phone.request(method, path, body, options);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) {
      return json::Json();
    }
    EXPECT_EQ(answer->status(), 200) << method << " " << path << ": " << answer->body;
    EXPECT_TRUE(answer->sealed);
    return json::parse(answer->body).value_or(json::Json());
  };
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(send("GET", "/v2/info")["server_id"], ready["library_id"]);
  }

  // A 20,000,000-byte photo in 16 MiB chunks, then its manifest.
  constexpr std::size_t kSize = 20'000'000;
  static constexpr std::size_t kChunk = 16 * 1024 * 1024;
  const std::string data = content(kSize, 27);
  const std::string sha256 = hash::sha256_hex(data);
  const std::string upload = "7b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  for (std::size_t index = 0; index * kChunk < kSize; ++index) {
    send("PUT", fmt::format("/v2/uploads/{}/chunks/{}", upload, index),
         std::string_view(data).substr(index * kChunk, kChunk),
         with<glimmerbox_test::RequestOptions>([](auto& o) { o.chunk_size = kChunk; }));
  }
  send("PUT", fmt::format("/v2/uploads/{}/seal", upload),
       fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":2,"sha256":"{}"}})", kSize, kChunk,
                   sha256));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (send("GET", "/v2/uploads/" + upload)["state"] != "verified" &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10'000);
  }
  const std::string key = hash::sha256_hex(phone.device_id() + ":IMG-20M");
  const json::Json manifest = {{"manifest_version", 1},
                               {"device_id", phone.device_id()},
                               {"local_id", "IMG-20M"},
                               {"media_type", "photo"},
                               {"captured_at", "2024-03-05T10:00:00Z"},
                               {"resources", json::Json::array({{{"role", "original"},
                                                                 {"sha256", sha256},
                                                                 {"size", kSize},
                                                                 {"filename", "IMG_2000.JPG"},
                                                                 {"mime", "image/jpeg"}}})}};
  send("PUT", "/v2/assets/" + key, json::dump_compact(manifest));
  const json::Json status =
      send("POST", "/v2/assets/status", fmt::format(R"({{"asset_keys":["{}"]}})", key));
  EXPECT_EQ(status["assets"][key]["state"], "stored") << status.dump();

  // A wrong stamp is the API's own answer, not a failure of the tunnel.
  auto refused =
      phone.request("GET", "/v2/info", {},
                    with<glimmerbox_test::RequestOptions>([](auto& o) { o.tamper_stamp = true; }));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status(), 401);
  EXPECT_TRUE(refused->header("x-gx-retry"));
  EXPECT_EQ(refused->api_error().value().code, "unauthorized");

  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
}

TEST_F(GxServeRelayTest, QuitWhileTunnelledRequestsRunEndsWithinTheDeadline) {
  GxServe serve({"--library", library_, "--create"});
  const json::Json ready = serve.json_line();
  ASSERT_TRUE(ready.contains("port")) << ready.dump();
  const auto connection = relay_.connection(1);
  ASSERT_TRUE(connection && connection->upgrade());
  SimulatedPhone phone;
  pair_with(serve, ready["port"].get<std::uint16_t>(), "Travel phone", phone);

  // Sealed chunks of 16 MiB on 8 streams, and quit before their answers.
  const std::string upload = "8c2f3d4e-5a6b-4c7d-9e8f-0a1b2c3d4e5f";
  static constexpr std::size_t kChunk = 16 * 1024 * 1024;
  const std::string data = content(kChunk, 3);
  for (std::uint32_t id = 1; id <= 8; ++id) {
    auto prepared =
        phone.prepare("PUT", fmt::format("/v2/uploads/{}/chunks/{}", upload, id - 1), data);
    ASSERT_TRUE(prepared) << prepared.error();
    json::Json head = {{"method", "PUT"}, {"path", prepared->http.target}};
    for (const auto& [name, value] : prepared->http.headers) {
      head["headers"][name] = value;
    }
    head["headers"]["Content-Length"] = std::to_string(prepared->http.body.size());
    connection->send_request(id, json::dump_compact(head), prepared->http.body, 4 * 1024 * 1024);
  }
  const auto started = std::chrono::steady_clock::now();
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, http::kShutdownDeadline);
  ASSERT_TRUE(connection->wait_closed());
  EXPECT_EQ(connection->close_received(), 1000);
  const std::string log = serve.stderr_text();
  EXPECT_EQ(count_lines_with(log, "the relay connection didn't end in time"), 0) << log;
  EXPECT_EQ(count_lines_with(log, "server stopped"), 1) << log;
}

TEST_F(GxServeRelayTest, SignsUpByTheEmailedCodeAndPresentsTheAccountAtOnce) {
  GxServe serve({"--library", library_, "--create"});
  ASSERT_TRUE(serve.json_line().contains("port"));
  ASSERT_TRUE(relay_.connection(1) && relay_.connection(1)->upgrade());

  serve.send("account-code me@example.org\n");
  EXPECT_EQ(serve.line(), R"("2026-12-27T10:00:00Z")");
  relay_.script_accounts(glimmerbox_test::AccountScript{
      glimmerbox_test::AccountScript::Mode::Answer,
      R"({"type":"error","code":"bad_code","message":"no"})", false});
  serve.send("sign-up me@example.org 000000\n");
  EXPECT_EQ(serve.line(), R"({"error":"That code isn't right. Check the email and try again."})");
  const std::string token(64, 'c');
  relay_.script_accounts(glimmerbox_test::AccountScript{
      glimmerbox_test::AccountScript::Mode::Answer,
      fmt::format(R"({{"type":"verified","account_token":"{}","created":true}})", token), false});
  serve.send("sign-up me@example.org 123456\n");
  EXPECT_EQ(serve.line(), "true");
  // Connections 2 to 4 were the account exchanges.
  const auto again = relay_.connection(5);
  ASSERT_TRUE(again);
  const auto upgrade = again->upgrade();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->field("x-gx-account"), token);
  EXPECT_EQ(relay_.account_requests().size(), 3u);
  serve.send("quit\n");
  EXPECT_EQ(serve.exit_code(), 0);
  const std::string log = serve.stderr_text();
  EXPECT_EQ(count_lines_with(log, "signed up on the relay created=true"), 1) << log;
}

}  // namespace
}  // namespace glimmerbox_core::server
