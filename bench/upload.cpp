// How fast a phone's file gets into the library, against what the machine could do at best.
//
//   the ceiling: the server's whole job without a phone, one lane per connection, each lane's
//       receiving thread pinned to one core of its own (its sender to another): receive a sealed
//       chunk from a socket on 127.0.0.1 (the sender feeds it pre-sealed chunks) and, piece by
//       piece in the server's body piece size, open it (AES-256-GCM, the protocol's envelope),
//       hash it and write it at its offset in the one file all lanes share; then fsync and
//       commit the chunk's row to an SQLite file in WAL mode (one INSERT in its own
//       transaction, as uploads do), and answer with one byte, which the sender waits for
//       before it sends the next chunk: a phone has one request in flight per connection, so
//       no chunk can arrive while the one before it is flushed. Once every lane is done, the
//       whole file is hashed once from disk, as its verification does. The lanes run at once
//       against the same disk; the file's size over the time until its hash is the ceiling;
//   gx-serve: simulated phones uploading a file through a fresh gx-serve on 127.0.0.1 with the
//       default chunk size, one request in flight per connection, each phone sealing its next
//       chunk while the previous one is in flight; from the first chunk sent until the upload's
//       status reads verified.
//
// Rounds alternate (ceiling, gx-serve, ceiling, gx-serve ...); each figure is the median of the
// rounds with their minimum and maximum beside it, gx-serve's peak resident memory (VmHWM) read
// from /proc for each round's own process. One table per connection count, then each figure's
// verdict against its target (gx-serve at least 0.9 of the ceiling); the exit status is 1 when
// one is missed. Files go to a temporary folder (under TMPDIR) that is removed afterwards, the
// library's and the ceiling's alike, so that both write to the same disk.
//
//   upload [--sizes-mib 64,256] [--connections 1,4] [--rounds 3]
//
// The large figure is taken with --sizes-mib 2048 --connections 1,4.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.h"
#include "bench/gx_serve_child.h"
#include "core/src/base/fd.h"
#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/server/common/config.h"
#include "core/src/server/state.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"
#include "tests/support/env.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"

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
// The server receives, opens, hashes and writes a chunk's body in pieces of this size.
constexpr std::uint64_t kPieceSize = glimmerbox_core::server::kBodyPieceSize;

constexpr std::string_view kBenchmark = "upload benchmark";
// gx-serve's rate against the ceiling's, for every size and connection count.
constexpr double kRatioTarget = 0.9;

[[noreturn]] void fail(const std::string& message) {
  glimmerbox_bench::fail(kBenchmark, message);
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

// ---- The ceiling ----

// Distinct sealed full chunks a lane's sender cycles through.
constexpr int kSealedChunksPerLane = 2;

// What a lane receives for its chunks: any fixed text does, as long as both ends agree.
constexpr std::string_view kLaneAssociatedData = "associated data of a chunk";

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      fail("couldn't send to a ceiling lane");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void read_all(int fd, std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
    if (n <= 0) {
      fail("a ceiling lane's socket closed early");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Both ends of a TCP connection on 127.0.0.1.
std::pair<UniqueFd, UniqueFd> loopback_pair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("couldn't listen on 127.0.0.1");
  }
  UniqueFd sender(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sender.valid() ||
      ::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("couldn't connect on 127.0.0.1");
  }
  UniqueFd receiver(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!receiver.valid()) {
    fail("couldn't accept on 127.0.0.1");
  }
  return {std::move(sender), std::move(receiver)};
}

void exec(glimmerbox_core::sqlite::Connection& conn, std::string_view sql) {
  if (auto done = conn.execute(sql); !done) {
    fail("sqlite: " + done.error().message);
  }
}

glimmerbox_core::sqlite::Statement prepare(glimmerbox_core::sqlite::Connection& conn,
                                           std::string_view sql) {
  auto statement = conn.prepare(sql);
  if (!statement) {
    fail("sqlite: " + statement.error().message);
  }
  return *std::move(statement);
}

// The cores this process may run on, in order: a lane's threads are pinned to cores of their own.
std::vector<int> usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cores.push_back(cpu);
      }
    }
  }
  return cores;
}

// Pins the calling thread to one core; without one (fewer cores than threads) it stays free.
void pin_to(std::optional<int> core) {
  if (!core) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(*core, &set);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0) {
    fail("couldn't pin a ceiling thread to its core");
  }
}

// One lane of the ceiling: the server's job for every `lanes`-th chunk of the file, starting at
// `first`, into the one file all lanes share, at each chunk's offset, and an index of its own.
// As the server does, each chunk is taken in pieces of the server's body piece: received,
// opened, hashed and written piece by piece, then flushed and recorded. Everything that isn't
// the job (the sealing, the connection, the index's creation) is done when the lane is made.
class CeilingLane {
 public:
  CeilingLane(const Content& content, const fs::path& file, const fs::path& folder,
              std::uint64_t first, std::uint64_t lanes)
      : index_(folder / fmt::format("ceiling-{}.sqlite", first)), key_(new_key()) {
    for (std::uint64_t i = first; i < content.count(); i += lanes) {
      chunks_.push_back({i, std::min(kChunkSize, content.size() - i * kChunkSize)});
    }
    for (std::uint64_t i = first; i < content.count() && i < first + kSealedChunksPerLane * lanes;
         i += lanes) {
      sealed_.push_back(seal(content.chunk(i)));
    }
    if (!chunks_.empty() && chunks_.back().length < kChunkSize) {
      short_last_ = seal(content.chunk(chunks_.back().index));
    }
    std::tie(sender_, receiver_) = loopback_pair();
    fd_.reset(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd_.valid()) {
      fail("couldn't open the ceiling file");
    }
    auto conn = glimmerbox_core::sqlite::Connection::open(
        index_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!conn) {
      fail("sqlite: " + conn.error().message);
    }
    conn_.emplace(*std::move(conn));
    exec(*conn_, "PRAGMA journal_mode = WAL");
    exec(*conn_, "PRAGMA synchronous = FULL");
    exec(*conn_,
         "CREATE TABLE upload_chunks (upload_id TEXT NOT NULL, chunk_index INTEGER NOT NULL,"
         " length INTEGER NOT NULL, sha256 TEXT NOT NULL, received_at TEXT NOT NULL,"
         " PRIMARY KEY (upload_id, chunk_index)) WITHOUT ROWID");
    raw_.resize(kPieceSize);
    plain_.resize(kPieceSize);
  }
  ~CeilingLane() {
    conn_.reset();
    std::error_code ignored;
    for (const fs::path& path :
         {index_, fs::path(index_.string() + "-wal"), fs::path(index_.string() + "-shm")}) {
      fs::remove(path, ignored);
    }
  }
  CeilingLane(const CeilingLane&) = delete;
  CeilingLane& operator=(const CeilingLane&) = delete;

  [[nodiscard]] std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const Chunk& chunk : chunks_) {
      total += chunk.length;
    }
    return total;
  }

  // Feeds the sealed chunks into the socket, each once the one before it is answered.
  void send() {
    std::array<std::uint8_t, 1> answer{};
    for (std::size_t j = 0; j < chunks_.size(); ++j) {
      const bool short_chunk = chunks_[j].length < kChunkSize;
      write_all(sender_.get(), short_chunk ? short_last_ : sealed_[j % sealed_.size()]);
      read_all(sender_.get(), answer);
    }
  }

  // The server's job for each chunk in turn.
  void receive() {
    auto insert = prepare(*conn_,
                          "INSERT INTO upload_chunks (upload_id, chunk_index, length, sha256,"
                          " received_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    const std::string upload_id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
    for (const Chunk& chunk : chunks_) {
      auto opener = crypto::EnvelopeOpener::create(key_, hash::bytes_of(kLaneAssociatedData),
                                                   chunk.length + crypto::kEnvelopeOverhead);
      if (!opener) {
        fail("a ceiling chunk couldn't be opened");
      }
      hash::Sha256 hasher;
      std::uint64_t left = chunk.length + crypto::kEnvelopeOverhead;
      std::uint64_t offset = chunk.index * kChunkSize;
      while (left > 0) {
        const std::span<std::uint8_t> raw(raw_.data(), std::min<std::uint64_t>(left, kPieceSize));
        read_all(receiver_.get(), raw);
        left -= raw.size();
        const auto opened = opener->update(raw, plain_);
        if (!opened) {
          fail("a ceiling chunk didn't open");
        }
        const std::span<const std::uint8_t> plain(plain_.data(), *opened);
        hasher.update(plain);
        for (std::size_t done = 0; done < plain.size();) {
          const ssize_t n = ::pwrite(fd_.get(), plain.data() + done, plain.size() - done,
                                     static_cast<off_t>(offset + done));
          if (n <= 0) {
            fail("couldn't write the ceiling file");
          }
          done += static_cast<std::size_t>(n);
        }
        offset += plain.size();
      }
      if (!opener->finish()) {
        fail("a ceiling chunk didn't open");
      }
      const std::string chunk_hash = hash::to_hex(hasher.finish());
      if (::fsync(fd_.get()) != 0) {
        fail("couldn't flush the ceiling file");
      }
      exec(*conn_, "BEGIN IMMEDIATE");
      insert.reset();
      if (!insert.bind(1, upload_id) || !insert.bind(2, static_cast<std::int64_t>(chunk.index)) ||
          !insert.bind(3, static_cast<std::int64_t>(chunk.length)) || !insert.bind(4, chunk_hash) ||
          !insert.bind(5, "2026-01-01T00:00:00Z") || !insert.run()) {
        fail("couldn't record a ceiling chunk");
      }
      exec(*conn_, "COMMIT");
      constexpr std::array<std::uint8_t, 1> kAnswer{1};
      write_all(receiver_.get(), kAnswer);
    }
    fd_.close();
  }

 private:
  struct Chunk {
    std::uint64_t index = 0;
    std::uint64_t length = 0;
  };

  static crypto::Key32 new_key() {
    auto key = crypto::Key32::generate();
    if (!key) {
      fail("no key");
    }
    return *std::move(key);
  }
  std::vector<std::uint8_t> seal(const std::string& plain) const {
    auto envelope =
        crypto::seal_envelope(key_, hash::bytes_of(plain), hash::bytes_of(kLaneAssociatedData));
    if (!envelope) {
      fail("couldn't seal a chunk");
    }
    return *std::move(envelope);
  }

  fs::path index_;
  crypto::Key32 key_;
  std::vector<Chunk> chunks_;
  std::vector<std::vector<std::uint8_t>> sealed_;
  std::vector<std::uint8_t> short_last_;
  UniqueFd sender_, receiver_, fd_;
  std::optional<glimmerbox_core::sqlite::Connection> conn_;
  std::vector<std::uint8_t> raw_, plain_;
};

// The ceiling for `lanes` connections: every lane at once, each a receiving thread on a core of
// its own and its sender on another, into one file; then that file hashed whole once, as its
// verification does. The total bytes over the time until the hash is done.
double ceiling(const Content& content, const fs::path& folder, int lanes) {
  const fs::path file = folder / "ceiling.part";
  {
    const UniqueFd made(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!made.valid()) {
      fail("couldn't make the ceiling file");
    }
  }
  std::vector<std::unique_ptr<CeilingLane>> made;
  for (int k = 0; k < lanes; ++k) {
    made.push_back(std::make_unique<CeilingLane>(
        content, file, folder, static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(lanes)));
  }
  const std::vector<int> cores = usable_cores();
  const auto core = [&cores](std::size_t n) {
    return n < cores.size() ? std::optional<int>(cores[n]) : std::nullopt;
  };
  std::latch ready(2 * lanes + 1);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < made.size(); ++k) {
    threads.emplace_back([&ready, lane = made[k].get(), on = core(made.size() + k)] {
      pin_to(on);
      ready.arrive_and_wait();
      lane->send();
    });
    threads.emplace_back([&ready, lane = made[k].get(), on = core(k)] {
      pin_to(on);
      ready.arrive_and_wait();
      lane->receive();
    });
  }
  ready.arrive_and_wait();
  const Clock::time_point start = Clock::now();
  for (std::thread& thread : threads) {
    thread.join();
  }
  auto whole = hash::sha256_file_hex(file);
  const double took = seconds_since(start);
  if (!whole || !*whole) {
    fail("couldn't hash the ceiling file");
  }
  std::uint64_t bytes = 0;
  for (const auto& lane : made) {
    bytes += lane->bytes();
  }
  made.clear();
  std::error_code ignored;
  fs::remove(file, ignored);
  return mib_per_s(bytes, took);
}

using Server = glimmerbox_bench::GxServe;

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

// Every chunk of the file, each phone taking the next one not yet sent: one request in flight
// per phone, the next chunk copied and sealed on a thread of its own while it is. Each phone's
// first chunk is sealed before the clock starts, which starts when `start` is set.
void send_chunks(std::vector<glimmerbox_test::SimulatedPhone>& phones, const Content& content,
                 const std::string& upload_id, Clock::time_point& start) {
  glimmerbox_test::RequestOptions options;
  options.chunk_size = kChunkSize;
  using Prepared = std::pair<std::uint64_t, glimmerbox_test::PreparedRequest>;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::latch ready(static_cast<std::ptrdiff_t>(phones.size()) + 1);
  std::latch started(1);
  std::vector<std::thread> senders;
  for (auto& phone : phones) {
    senders.emplace_back([&, phone = &phone] {
      auto seal_next = [&]() -> std::optional<std::future<Prepared>> {
        const std::uint64_t i = next++;
        if (i >= content.count()) {
          return std::nullopt;
        }
        return std::async(std::launch::async, [&, i] {
          auto prepared =
              phone->prepare("PUT", fmt::format("/v2/uploads/{}/chunks/{}", upload_id, i),
                             content.chunk(i), options);
          if (!prepared) {
            fail("couldn't seal a chunk: " + prepared.error());
          }
          return Prepared{i, *std::move(prepared)};
        });
      };
      std::optional<std::future<Prepared>> pending = seal_next();
      if (pending) {
        pending->wait();
      }
      ready.arrive_and_wait();
      started.wait();
      while (pending && !failed) {
        const Prepared current = pending->get();
        pending = seal_next();
        auto answer = phone->send(current.second);
        if (!answer || answer->status() != 200) {
          std::fprintf(stderr, "chunk %llu: %s\n", static_cast<unsigned long long>(current.first),
                       answer ? answer->body.c_str() : answer.error().c_str());
          failed = true;
        }
      }
    });
  }
  ready.arrive_and_wait();
  start = Clock::now();
  started.count_down();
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

struct ServerRound {
  double mib_per_s = 0;
  std::uint64_t peak_kib = 0;
};

// Phones sending the file's chunks on `connections` connections at once to a fresh gx-serve,
// then the seal, then asking until the upload is verified.
ServerRound through_server(const Content& content, const fs::path& library, int connections) {
  Server server(kBenchmark, library, library.parent_path() / "gx-serve.log", /*create=*/true);
  std::vector<glimmerbox_test::SimulatedPhone> phones = paired_phones(server, connections);
  const std::string sha256 = content.sha256();
  auto id = glimmerbox_core::new_uuid();
  const std::string upload_id = glimmerbox_core::uuid_text(*id);

  Clock::time_point start;
  send_chunks(phones, content, upload_id, start);
  seal_upload(phones.front(), content, sha256, upload_id);
  wait_until_verified(phones.front(), upload_id);
  ServerRound round;
  round.mib_per_s = mib_per_s(content.size(), seconds_since(start));
  round.peak_kib = server.peak_kib();
  return round;
}

std::vector<std::uint64_t> parse_list(std::string_view text) {
  std::vector<std::uint64_t> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    values.push_back(std::stoull(std::string(text.substr(start, comma - start))));
    start = comma + 1;
  }
  return values;
}

double median_of(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  const std::size_t n = figures.size();
  return n % 2 == 1 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2.0;
}

// "median [min-max]" of the rounds' figures.
std::string spread(const std::vector<double>& figures, const char* format) {
  const auto [low, high] = std::ranges::minmax(figures);
  return fmt::format(fmt::runtime(fmt::format("{0} [{0}-{0}]", format)), median_of(figures), low,
                     high);
}

struct Options {
  std::vector<std::uint64_t> sizes_mib = {64, 256};
  std::vector<std::uint64_t> connections = {1, 4};
  int rounds = 3;
};

constexpr int kMinimumRounds = 3;
constexpr const char* kUsage =
    "usage: upload [--sizes-mib 64,256] [--connections 1,4] [--rounds N (at least 3)]";

Options parse_options(int argc, char** argv) {
  Options options;
  if (argc % 2 != 1) {
    fail(kUsage);
  }
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string_view flag = argv[i];
      if (flag == "--sizes-mib") {
        options.sizes_mib = parse_list(argv[i + 1]);
      } else if (flag == "--connections") {
        options.connections = parse_list(argv[i + 1]);
      } else if (flag == "--rounds") {
        options.rounds = std::stoi(argv[i + 1]);
      } else {
        fail(kUsage);
      }
    }
  } catch (const std::exception&) {
    fail(kUsage);
  }
  const auto zero = [](std::uint64_t value) { return value == 0; };
  if (options.rounds < kMinimumRounds || std::ranges::any_of(options.sizes_mib, zero) ||
      std::ranges::any_of(options.connections, zero)) {
    fail(kUsage);
  }
  return options;
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Per-user folders of its own, the relay off, no system bus: nothing outside is touched.
  glimmerbox_test::UserDirs dirs;
  ::setenv("GLIMMERBOX_RELAY", "off", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const glimmerbox_test::TempDir folder;

  std::printf("chunk size %llu MiB; each figure the median of %d rounds [min-max]\n",
              static_cast<unsigned long long>(kChunkSize / kMiB), options.rounds);
  struct Row {
    std::string name;
    double ratio = 0;
  };
  std::vector<Row> rows;
  for (const std::uint64_t connections : options.connections) {
    std::printf("\n%llu connection%s\n", static_cast<unsigned long long>(connections),
                connections == 1 ? "" : "s");
    std::printf("%9s  %-26s  %-26s  %-20s  %s\n", "size MiB", "ceiling MiB/s", "gx-serve MiB/s",
                "gx-serve/ceiling", "gx-serve peak RSS MiB");
    std::fflush(stdout);
    for (const std::uint64_t size_mib : options.sizes_mib) {
      const Content content(size_mib * kMiB);
      std::vector<double> best, real, ratio, peak;
      for (int round = 0; round < options.rounds; ++round) {
        best.push_back(ceiling(content, folder.path(), static_cast<int>(connections)));
        const fs::path library = folder / fmt::format("round-{}", round);
        fs::create_directories(library);
        const ServerRound served =
            through_server(content, library / "library", static_cast<int>(connections));
        fs::remove_all(library);
        real.push_back(served.mib_per_s);
        ratio.push_back(served.mib_per_s / best.back());
        peak.push_back(static_cast<double>(served.peak_kib) / 1024.0);
      }
      std::printf("%9llu  %-26s  %-26s  %-20s  %s\n", static_cast<unsigned long long>(size_mib),
                  spread(best, "{:.1f}").c_str(), spread(real, "{:.1f}").c_str(),
                  spread(ratio, "{:.2f}").c_str(), spread(peak, "{:.1f}").c_str());
      std::fflush(stdout);
      rows.push_back({fmt::format("gx-serve/ceiling, {} MiB, {} connection{}", size_mib,
                                  connections, connections == 1 ? "" : "s"),
                      median_of(ratio)});
    }
  }
  std::printf("\n");
  Verdicts verdicts(std::string{kBenchmark});
  for (const Row& row : rows) {
    verdicts.check(row.name, row.ratio, "", at_least(kRatioTarget));
  }
  return verdicts.exit_status();
}

}  // namespace
}  // namespace glimmerbox_bench

int main(int argc, char** argv) {
  return glimmerbox_bench::run(argc, argv);
}
