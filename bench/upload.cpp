// How fast a phone's file gets into the library, against what one core could do at best.
//
//   (a) the ceiling, without network: opening AES-256-GCM envelopes of the chunk size, hashing
//       each chunk, writing it with one fsync per chunk, then hashing the whole file once more;
//   (b) the real thing: a simulated phone uploading a file through gx-serve on 127.0.0.1 with the
//       default chunk size, from the first chunk until the upload's status reads verified.
//
// Prints both throughputs, their ratio, and the peak resident memory of the gx-serve process
// that took the largest file. Files go to a temporary folder that is removed afterwards.
//
//   upload [--sizes-mib 64,2048] [--connections N]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/base/fd.h"
#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/server/common/config.h"
#include "core/src/uuid.h"
#include "tests/support/env.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace glimmerbox_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using glimmerbox_core::UniqueFd;
namespace crypto = glimmerbox_core::crypto;
namespace hash = glimmerbox_core::hash;
namespace json = glimmerbox_core::json;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kChunkSize = glimmerbox_core::server::kChunkSizeDefault;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "upload benchmark: %s\n", message.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib_per_s(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB) / seconds;
}

// The file's chunks: one random chunk, each copy stamped with its index so that no two agree.
class Content {
 public:
  explicit Content(std::uint64_t size) : size_(size), base_(kChunkSize, '\0') {
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (char& c : base_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
  }
  [[nodiscard]] std::uint64_t count() const { return (size_ + kChunkSize - 1) / kChunkSize; }
  [[nodiscard]] std::string chunk(std::uint64_t i) const {
    std::string bytes = base_.substr(0, std::min(kChunkSize, size_ - i * kChunkSize));
    for (int b = 0; b < 8 && b < static_cast<int>(bytes.size()); ++b) {
      bytes[static_cast<std::size_t>(b)] = static_cast<char>(i >> (8 * b));
    }
    return bytes;
  }
  [[nodiscard]] std::string sha256() const {
    hash::Sha256 digest;
    for (std::uint64_t i = 0; i < count(); ++i) {
      digest.update(hash::bytes_of(chunk(i)));
    }
    return hash::to_hex(digest.finish());
  }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_;
  std::string base_;
};

// (a): the work the desktop must do for a file, on one core, with nothing in between.
double ceiling(const Content& content, const fs::path& folder) {
  auto generated = crypto::Key32::generate();
  if (!generated) {
    fail("no key");
  }
  const crypto::Key32& key = *generated;
  const std::string ad = "associated data of a chunk";
  const std::string plain = content.chunk(0);
  auto envelope = crypto::seal_envelope(key, hash::bytes_of(plain), hash::bytes_of(ad));
  if (!envelope) {
    fail("couldn't seal a chunk");
  }
  const fs::path path = folder / "ceiling.part";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    fail("couldn't make the ceiling's file");
  }
  const Clock::time_point start = Clock::now();
  for (std::uint64_t i = 0; i < content.count(); ++i) {
    auto opened = crypto::open_envelope(key, *envelope, hash::bytes_of(ad));
    if (!opened) {
      fail("couldn't open a chunk");
    }
    const std::string chunk_hash = hash::sha256_hex(*opened);
    if (chunk_hash.empty()) {
      fail("no hash");
    }
    std::uint64_t done = 0;
    while (done < opened->size()) {
      const ssize_t n = ::pwrite(fd.get(), opened->data() + done, opened->size() - done,
                                 static_cast<off_t>(i * kChunkSize + done));
      if (n <= 0) {
        fail("couldn't write the ceiling's file");
      }
      done += static_cast<std::uint64_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
      fail("couldn't flush the ceiling's file");
    }
  }
  fd.close();
  auto whole = hash::sha256_file_hex(path);
  if (!whole || !*whole) {
    fail("couldn't hash the ceiling's file");
  }
  const double took = seconds_since(start);
  fs::remove(path);
  return mib_per_s(content.size(), took);
}

// gx-serve as a child, its standard input and output through pipes.
class Server {
 public:
  Server(const fs::path& library, const fs::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      fail("no pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {GLIMMERBOX_GX_SERVE, "--library", library.string(),
                                     "--create",          "--port",    "0"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      fail("couldn't start gx-serve");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_.reset(in[1]);
    out_.reset(out[0]);
  }
  ~Server() {
    in_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  json::Json line() {
    std::string text;
    char c = 0;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') {
      text.push_back(c);
    }
    auto parsed = json::parse(text);
    if (!parsed) {
      fail("gx-serve said no JSON line: " + text);
    }
    return *parsed;
  }
  void send(std::string_view text) {
    if (::write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      fail("couldn't write to gx-serve");
    }
  }
  // VmHWM of /proc/<pid>/status, in KiB.
  [[nodiscard]] std::uint64_t peak_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string word;
    while (status >> word) {
      if (word == "VmHWM:") {
        std::uint64_t kib = 0;
        status >> kib;
        return kib;
      }
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd in_, out_;
};

struct RealRun {
  double mib_per_s = 0;
  std::uint64_t peak_kib = 0;
};

// Phones for `connections` connections at once: one pairs with gx-serve, the others are the same
// phone on connections of their own.
std::vector<glimmerbox_test::SimulatedPhone> paired_phones(Server& server, int connections) {
  const json::Json hello = server.line();
  const std::uint16_t port = hello.value("port", 0);
  server.send("pair Benchmark phone\n");
  const std::string payload = json::dump_compact(server.line());

  auto key = crypto::SecretKey::generate();
  if (!key) {
    fail("no key");
  }
  std::vector<glimmerbox_test::SimulatedPhone> phones;
  phones.emplace_back(*crypto::SecretKey::from_bytes(key->bytes()));
  auto paired = phones.front().pair(payload);
  if (!paired || paired->http.status != 200) {
    fail("pairing failed: " + (paired ? paired->body : paired.error()));
  }
  for (int i = 1; i < connections; ++i) {
    phones.emplace_back(*crypto::SecretKey::from_bytes(key->bytes()));
    if (!phones.back().assume_paired(payload, phones.front().device_id(), port)) {
      fail("a second connection couldn't be made");
    }
  }
  return phones;
}

// Every chunk of the file, each phone taking the next one not yet sent.
void send_chunks(std::vector<glimmerbox_test::SimulatedPhone>& phones, const Content& content,
                 const std::string& upload_id) {
  glimmerbox_test::RequestOptions options;
  options.chunk_size = kChunkSize;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  for (auto& phone : phones) {
    senders.emplace_back([&, phone = &phone] {
      for (std::uint64_t i = next++; i < content.count() && !failed; i = next++) {
        auto answer = phone->request("PUT", fmt::format("/v2/uploads/{}/chunks/{}", upload_id, i),
                                     content.chunk(i), options);
        if (!answer || answer->status() != 200) {
          std::fprintf(stderr, "chunk %llu: %s\n", static_cast<unsigned long long>(i),
                       answer ? answer->body.c_str() : answer.error().c_str());
          failed = true;
        }
      }
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  if (failed) {
    fail("a chunk was refused");
  }
}

void seal_upload(glimmerbox_test::SimulatedPhone& phone, const Content& content,
                 const std::string& sha256, const std::string& upload_id) {
  auto sealed =
      phone.request("PUT", fmt::format("/v2/uploads/{}/seal", upload_id),
                    fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":{},"sha256":"{}"}})",
                                content.size(), kChunkSize, content.count(), sha256));
  if (!sealed || sealed->status() != 200) {
    fail("the seal was refused");
  }
}

// Asks for the upload's status until it reads verified.
void wait_until_verified(glimmerbox_test::SimulatedPhone& phone, const std::string& upload_id) {
  while (true) {
    auto status = phone.request("GET", fmt::format("/v2/uploads/{}", upload_id));
    if (!status || status->status() != 200) {
      fail("no upload status");
    }
    const std::string state = json::parse(status->body).value_or(json::Json())["state"];
    if (state == "verified") {
      return;
    }
    if (state == "failed") {
      fail("the upload failed: " + status->body);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// (b): phones sending the file's chunks on `connections` connections at once, then the seal, then
// asking until the upload is verified.
RealRun real_thing(const Content& content, const fs::path& folder, int connections) {
  Server server(folder / "library", folder / "gx-serve.log");
  std::vector<glimmerbox_test::SimulatedPhone> phones = paired_phones(server, connections);
  const std::string sha256 = content.sha256();
  auto id = glimmerbox_core::new_uuid();
  const std::string upload_id = glimmerbox_core::uuid_text(*id);

  const Clock::time_point start = Clock::now();
  send_chunks(phones, content, upload_id);
  seal_upload(phones.front(), content, sha256, upload_id);
  wait_until_verified(phones.front(), upload_id);
  RealRun run;
  run.mib_per_s = mib_per_s(content.size(), seconds_since(start));
  run.peak_kib = server.peak_kib();
  return run;
}

std::vector<std::uint64_t> parse_sizes(std::string_view text) {
  std::vector<std::uint64_t> sizes;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    sizes.push_back(std::stoull(std::string(text.substr(start, comma - start))) * kMiB);
    start = comma + 1;
  }
  return sizes;
}

int run(int argc, char** argv) {
  std::vector<std::uint64_t> sizes = {64 * kMiB, 2048 * kMiB};
  int connections = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--sizes-mib") {
      sizes = parse_sizes(argv[i + 1]);
    } else if (flag == "--connections") {
      connections = std::max(1, std::atoi(argv[i + 1]));
    } else {
      fail("usage: upload [--sizes-mib 64,2048] [--connections N]");
    }
  }
  // Per-user folders of its own, the relay off, no system bus: nothing outside is touched.
  glimmerbox_test::UserDirs dirs;
  ::setenv("GLIMMERBOX_RELAY", "off", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);

  std::printf("chunk size %llu MiB, %d connections\n",
              static_cast<unsigned long long>(kChunkSize / kMiB), connections);
  for (const std::uint64_t size : sizes) {
    const Content content(size);
    glimmerbox_test::TempDir folder;
    const double best = ceiling(content, folder.path());
    const RealRun real = real_thing(content, folder.path(), connections);
    std::printf(
        "%6llu MiB: (a) ceiling %8.1f MiB/s   (b) through gx-serve %8.1f MiB/s   (b)/(a) %.2f"
        "   gx-serve peak RSS %.1f MiB\n",
        static_cast<unsigned long long>(size / kMiB), best, real.mib_per_s, real.mib_per_s / best,
        static_cast<double>(real.peak_kib) / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace glimmerbox_bench

int main(int argc, char** argv) {
  return glimmerbox_bench::run(argc, argv);
}
