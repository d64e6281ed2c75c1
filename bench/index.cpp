// How the index side holds up in a large library: 100,000 items (110,000 files, 100,000 chunk rows
// of old uploads and 100,000 thumbnails) put into a fresh library in one transaction, then, in
// each round:
//
//   - start-up to serving: gx-serve started on the library until it answers a phone on 127.0.0.1;
//   - the status of 500 items (POST /v2/assets/status) through that server, as a paired phone
//     asks for it;
//   - a chunk sent with no backup running, and one sent while the server backs its index up,
//     each from the request until its answer;
//   - in this process: Store::open, the first maintenance pass, a minute's pass, the status of
//     500 items from the store alone (without HTTP and sealing) and a backup.
//
// Prints the median of the rounds with their min and max. Everything lies in a temporary folder
// that is removed afterwards, with per-user folders of its own and the relay off.
//
//   index [--rounds N] [--items N]

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_library.h"
#include "bench/figures.h"
#include "bench/gx_serve_child.h"
#include "core/src/base/fd.h"
#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/identity.h"
#include "core/src/index_backup.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/server/common/config.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/manifests.h"
#include "core/src/server/store/store.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"
#include "tests/support/env.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_bench {
namespace {

namespace fs = std::filesystem;
using glimmerbox_core::UniqueFd;
namespace crypto = glimmerbox_core::crypto;
namespace hash = glimmerbox_core::hash;
namespace json = glimmerbox_core::json;
namespace layout = glimmerbox_core::layout;
namespace store = glimmerbox_core::server::store;
namespace sqlite = glimmerbox_core::sqlite;

constexpr std::size_t kStatusKeys = 500;
// Each ask names other items, so that few of their pages are in memory from an earlier ask.
constexpr int kStatusAsksPerRound = 20;
// Every tenth item has a second file, an edited version.
constexpr std::uint64_t kEditedEvery = 10;
// Old uploads of the library's files, each with this many chunk rows.
constexpr std::uint64_t kChunksPerUpload = 10;
constexpr std::uint64_t kChunkBytes = glimmerbox_core::server::kChunkSizeDefault;
// How long the benchmark waits for the server to start answering, or for a backup to begin.
constexpr auto kPatience = std::chrono::seconds(60);

constexpr std::string_view kBenchmark = "index benchmark";

[[noreturn]] void fail(const std::string& message) {
  glimmerbox_bench::fail(kBenchmark, message);
}

using Server = glimmerbox_bench::GxServe;

std::string item_key(std::uint64_t n) {
  return hash::sha256_hex(fmt::format("bench item {}", n));
}

// kStatusKeys keys of items spread over the library, a different set for each seed.
std::vector<std::string> status_keys(std::uint64_t items, std::uint64_t seed) {
  std::vector<std::string> keys;
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < kStatusKeys; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    keys.push_back(item_key(x % items));
  }
  return keys;
}

std::string file_hash(std::uint64_t n, std::string_view role) {
  return hash::sha256_hex(fmt::format("bench file {} {}", n, role));
}

// The items, their files (each a stored blob), their thumbnails (each with its file, as maintenance
// checks them) and the finished uploads of some files, all in one transaction.
void fill_library(const fs::path& root, const std::string& device_id, std::uint64_t items) {
  auto library = layout::open_library(root);
  if (!library) {
    fail("couldn't open the library: " + library.error().display());
  }
  auto opened = sqlite::Connection::open(layout::index_path(*library), SQLITE_OPEN_READWRITE);
  if (!opened) {
    fail("couldn't open the index: " + opened.error().message);
  }
  sqlite::Connection& conn = *opened;
  if (auto begun = conn.execute("BEGIN"); !begun) {
    fail(begun.error().message);
  }
  const std::string at = "2026-01-01T00:00:00.000Z";
  Insert asset(kBenchmark, conn,
               "INSERT INTO assets (asset_key, device_id, local_id, media_type, captured_at,"
               " modified_at, state, created_at, updated_at, stored_at, seq)"
               " VALUES (?1, ?2, ?3, 'photo', ?4, ?4, 'stored', ?4, ?4, ?4, ?5)");
  Insert resource(kBenchmark, conn,
                  "INSERT INTO resources (asset_key, sha256, role, size, filename, mime, added_at)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, 'image/jpeg', ?6)");
  Insert blob(kBenchmark, conn,
              "INSERT INTO blobs (sha256, size, state, path, verified_at, stored_at)"
              " VALUES (?1, ?2, 'stored', ?3, ?4, ?4)");
  Insert derived(kBenchmark, conn,
                 "INSERT INTO derived (asset_key, kind, modified_at, source_sha256, sha256, size,"
                 " width, height, path, updated_at) VALUES (?1, 'thumb', ?2, ?3, ?3, 1, 1, 1, ?4,"
                 " ?2)");
  Insert upload(kBenchmark, conn,
                "INSERT INTO uploads (upload_id, device_id, chunk_size, state, seal_size,"
                " seal_chunk_count, seal_sha256, created_at, updated_at)"
                " VALUES (?1, ?2, ?3, 'verified', ?4, ?5, ?6, ?7, ?7)");
  Insert chunk(kBenchmark, conn,
               "INSERT INTO upload_chunks (upload_id, chunk_index, length, sha256, received_at)"
               " VALUES (?1, ?2, ?3, ?4, ?5)");
  const fs::path thumbs = root / layout::kMetadataFolder / store::kThumbsFolder;
  const std::uint64_t uploads = items / kChunksPerUpload;
  for (std::uint64_t n = 0; n < items; ++n) {
    const std::string key = item_key(n);
    asset.run(key, device_id, fmt::format("local-{}", n), at, n + 1);
    const std::uint64_t size = 3 * 1024 * 1024 + n;
    for (const char* role : {"original", "edited"}) {
      if (std::string_view(role) == "edited" && n % kEditedEvery != 0) {
        continue;
      }
      const std::string sha256 = file_hash(n, role);
      const std::string name =
          fmt::format("IMG_{}{}.JPG", n, std::string_view(role) == "edited" ? "E" : "");
      resource.run(key, sha256, role, size, name, at);
      blob.run(sha256, size, fmt::format("2026/01/{}", name), at);
    }
    const std::string thumb = fmt::format("{}.thumb.jpg", key);
    const fs::path folder = thumbs / key.substr(0, 2);
    fs::create_directories(folder);
    UniqueFd made(::open((folder / thumb).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!made.valid()) {
      fail("couldn't make a thumbnail file");
    }
    derived.run(key, at, file_hash(n, "thumb"),
                fmt::format("{}/{}/{}/{}", layout::kMetadataFolder, store::kThumbsFolder,
                            key.substr(0, 2), thumb));
    if (n < uploads) {
      const std::string id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
      upload.run(id, device_id, kChunkBytes, kChunksPerUpload * kChunkBytes, kChunksPerUpload,
                 file_hash(n, "original"), at);
      for (std::uint64_t i = 0; i < kChunksPerUpload; ++i) {
        chunk.run(id, i, kChunkBytes, file_hash(n * kChunksPerUpload + i, "chunk"), at);
      }
    }
  }
  if (auto numbered =
          conn.execute(fmt::format("UPDATE counters SET value = {} WHERE name = 'seq'", items));
      !numbered) {
    fail(numbered.error().message);
  }
  if (auto committed = conn.execute("COMMIT"); !committed) {
    fail(committed.error().message);
  }
}

struct Figures {
  std::map<std::string, std::vector<double>> ms;
  void add(const std::string& name, double value) { ms[name].push_back(value); }
};

// Time from spawning gx-serve until a phone's request is answered.
double start_up(std::optional<Server>& server, const fs::path& library, const fs::path& log,
                const PhoneIdentity& identity,
                std::optional<glimmerbox_test::SimulatedPhone>& phone) {
  const Clock::time_point start = Clock::now();
  server.emplace(kBenchmark, library, log, /*create=*/false);
  const json::Json hello = server->line();
  const std::uint16_t port = hello.value("port", 0);
  phone.emplace(phone_on(kBenchmark, identity, port));
  while (true) {
    auto answer = phone->request("GET", "/v2/info");
    if (answer && answer->status() == 200) {
      break;
    }
    if (Clock::now() - start > kPatience) {
      fail("gx-serve didn't answer");
    }
  }
  return ms_since(start);
}

double status_of(glimmerbox_test::SimulatedPhone& phone, std::uint64_t items, std::uint64_t seed) {
  json::Json body = json::Json::object();
  body["asset_keys"] = status_keys(items, seed);
  const std::string text = json::dump_compact(body);
  const Clock::time_point start = Clock::now();
  auto answer = phone.request("POST", "/v2/assets/status", text);
  const double took = ms_since(start);
  if (!answer || answer->status() != 200) {
    fail("the status was refused: " + (answer ? answer->body : answer.error()));
  }
  return took;
}

double send_chunk(glimmerbox_test::SimulatedPhone& phone, const std::string& bytes) {
  const std::string upload_id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
  glimmerbox_test::RequestOptions options;
  options.chunk_size = kChunkBytes;
  const Clock::time_point start = Clock::now();
  auto answer =
      phone.request("PUT", fmt::format("/v2/uploads/{}/chunks/0", upload_id), bytes, options);
  const double took = ms_since(start);
  if (!answer || answer->status() != 200) {
    fail("a chunk was refused: " + (answer ? answer->body : answer.error()));
  }
  return took;
}

bool backup_copy_in_progress(const fs::path& backups) {
  std::error_code error;
  for (fs::directory_iterator entry(backups, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().extension() == ".tmp") {
      return true;
    }
  }
  return false;
}

// A chunk sent once the server's backup has begun copying the index; also gives how long the
// backup took and whether the chunk was answered before it ended.
struct DuringBackup {
  double chunk_ms = 0;
  double backup_ms = 0;
  bool answered_first = false;
};

DuringBackup chunk_during_backup(Server& server, glimmerbox_test::SimulatedPhone& phone,
                                 const std::string& bytes, const fs::path& backups) {
  const Clock::time_point start = Clock::now();
  server.send("backup\n");
  while (!backup_copy_in_progress(backups)) {
    if (Clock::now() - start > kPatience) {
      fail("the backup didn't begin");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  DuringBackup run;
  run.chunk_ms = send_chunk(phone, bytes);
  run.answered_first = backup_copy_in_progress(backups);
  const json::Json made = server.line();
  run.backup_ms = ms_since(start);
  if (!made.contains("backup")) {
    fail("the backup failed");
  }
  return run;
}

// Store::open, the first pass, a minute's pass and a backup, in this process.
void in_process(const fs::path& library, const std::string& device_id, std::uint64_t items,
                Figures& figures) {
  auto opened = layout::open_library(library);
  if (!opened) {
    fail("couldn't open the library: " + opened.error().display());
  }
  auto identity = glimmerbox_core::identity::ensure_identity_key(*opened);
  if (!identity) {
    fail("no identity key");
  }
  auto mac_key = glimmerbox_core::identity::index_mac_key(
      *identity, glimmerbox_core::uuid_text(opened->library_id));
  Clock::time_point start = Clock::now();
  auto opened_store = store::Store::open(*opened, glimmerbox_core::server::server_config_defaults(),
                                         std::move(mac_key));
  figures.add("Store::open", ms_since(start));
  if (!opened_store) {
    fail("Store::open failed: " + opened_store.error().message());
  }
  store::Store& s = *opened_store;
  std::vector<store::UploadCheck> checks;
  for (const bool first : {true, false}) {
    const glimmerbox_core::UtcTime now(std::chrono::system_clock::now());
    start = Clock::now();
    auto passed = store::maintenance_pass(s, first, now, checks);
    figures.add(first ? "first maintenance pass" : "a minute's pass", ms_since(start));
    if (!passed) {
      fail("maintenance failed: " + passed.error().message());
    }
  }
  const auto device = glimmerbox_core::parse_uuid(device_id);
  for (int ask = 0; ask < kStatusAsksPerRound; ++ask) {
    const std::vector<std::string> keys = status_keys(items, ask + 1);
    start = Clock::now();
    auto records = store::asset_record(s, *device, keys);
    figures.add("status of 500 items (the store alone)", ms_since(start));
    if (!records) {
      fail("the status failed: " + records.error().message());
    }
  }
  start = Clock::now();
  auto backed_up = store::back_up_index_now(s);
  figures.add("backup (in this process)", ms_since(start));
  if (!backed_up) {
    fail("the backup failed: " + backed_up.error().message());
  }
}

void print(const Figures& figures, const std::vector<std::string>& order) {
  for (const std::string& name : order) {
    std::vector<double> values = figures.ms.at(name);
    std::sort(values.begin(), values.end());
    std::printf("%-40s median %9.1f ms   min %9.1f   max %9.1f\n", name.c_str(),
                values[values.size() / 2], values.front(), values.back());
  }
}

int run(int argc, char** argv) {
  const auto [rounds, items] = read_run_size(kBenchmark, "index", argc, argv, kChunksPerUpload);
  const OwnSurroundings surroundings;

  glimmerbox_test::TempDir folder;
  const fs::path library = folder / "library";
  const fs::path log = folder / "gx-serve.log";
  const PhoneIdentity identity = make_library(kBenchmark, library, log);
  Clock::time_point start = Clock::now();
  fill_library(library, identity.device_id, items);
  std::printf("%llu items filled in %.1f s\n", static_cast<unsigned long long>(items),
              ms_since(start) / 1000.0);
  std::fflush(stdout);

  const std::string bytes(kChunkBytes, 'x');
  const fs::path backups =
      glimmerbox_core::index_backup::backups_dir(layout::metadata_dir(library));
  Figures figures;
  int answered_first = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      std::optional<Server> server;
      std::optional<glimmerbox_test::SimulatedPhone> phone;
      figures.add("start-up to serving", start_up(server, library, log, identity, phone));
      for (int ask = 0; ask < kStatusAsksPerRound; ++ask) {
        figures.add("status of 500 items",
                    status_of(*phone, items, round * kStatusAsksPerRound + ask + 1));
      }
      figures.add("chunk, no backup running", send_chunk(*phone, bytes));
      const DuringBackup during = chunk_during_backup(*server, *phone, bytes, backups);
      figures.add("chunk while the backup runs", during.chunk_ms);
      figures.add("backup (through gx-serve)", during.backup_ms);
      answered_first += during.answered_first ? 1 : 0;
    }
    in_process(library, identity.device_id, items, figures);
  }
  std::printf("%d rounds, %llu items\n", rounds, static_cast<unsigned long long>(items));
  print(figures, {"start-up to serving", "Store::open", "first maintenance pass", "a minute's pass",
                  "backup (in this process)", "backup (through gx-serve)", "status of 500 items",
                  "status of 500 items (the store alone)", "chunk, no backup running",
                  "chunk while the backup runs"});
  std::printf("chunks answered while the backup was still copying: %d of %d\n", answered_first,
              rounds);
  // The phones' status over every ask of every round, against its target.
  const std::vector<double>& asks = figures.ms["status of 500 items"];
  const Spread asked = spread(asks);
  const bool met = asked.median < 20 && asked.p95 < 30;
  std::printf(
      "status of 500 items over %zu asks: median %.1f ms, p95 %.1f ms, worst %.1f ms (target: "
      "median under 20 ms, p95 under 30 ms: %s)\n",
      asks.size(), asked.median, asked.p95, asked.worst, met ? "met" : "missed");
  return 0;
}

}  // namespace
}  // namespace glimmerbox_bench

int main(int argc, char** argv) {
  return glimmerbox_bench::run(argc, argv);
}
