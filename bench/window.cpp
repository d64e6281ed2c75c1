// How the window's commands hold up on a large library: bench/feed's index of 100,000 items
// served through the desktop host on a free port, then, on one thread:
//
//   - `status` through dispatch_command, from the call until its answer's JSON text has arrived,
//     200 times (median, 95th percentile, worst; the target is a median under 50 ms);
//   - `status` every 20 ms while a phone sends one upload's chunks (target: a median under 50 ms),
//     and after each of 60 small photos a phone stores one after another (target: median, 95th
//     percentile and worst under 50 ms);
//   - matching the 50 names and 50 near misses of them, in nanoseconds per call;
//   - `timeline` through dispatch_command from a `since` with 1,000 changes above it (target: a
//     median under 50 ms) and from 0 (the whole library: time and bytes), and `albums` with its
//     200 albums and 20,000 memberships (target: a median under 30 ms);
//   - the window's media through the media listener over loopback: 500 thumbnails on 6
//     connections (requests per second, latency), and a 2 GiB sparse video asked for as the
//     web view's player does (a request without Range read for 1 MiB then closed, ranges at 0,
//     the middle and near the end, then 100 ranges in a row): MB/s, the peak resident memory
//     above its level before (target: under 64 MiB) and the bytes the process read, which must
//     stay near the bytes sent;
//   - `status` every 10 ms while four "open elsewhere" copies of 600 MB files run at once, the
//     program they open a stand-in (median, 95th percentile and worst for each of --rounds
//     rounds; the target is every answer within 100 ms).
//
// Each figure with a target gets its verdict at the end; the exit status is 1 when one is missed.
//
//   - through the real web view, when a display can be had: the page's invoke("timeline",
//     {since: 0}) on the same index, from the call to the resolved promise (the bridge's share
//     of the whole library's answer). Without a display the benchmark starts itself again under
//     tests/support/with-display (Xvfb) when that can run; otherwise the case says why it was
//     skipped.
//
// Everything lies in a temporary folder that is removed afterwards, with per-user folders of its
// own and the relay off.
//
//   window [--rounds N] [--items N]

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_library.h"
#include "bench/feed_index.h"
#include "bench/figures.h"
#include "bench/gx_serve_child.h"
#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/server/library/pc_previews.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/state.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"
#include "desktop/src/app.h"
#include "desktop/src/app_state.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/library_commands.h"
#include "desktop/src/main_window.h"
#include "desktop/src/media.h"
#include "desktop/src/media_listener.h"
#include "desktop/src/open_elsewhere.h"
#include "desktop/src/server_host.h"
#include "tests/support/desktop/in_process_web_view.h"
#include "tests/support/http_client.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_bench {
namespace {

namespace fs = std::filesystem;
namespace host = glimmerbox_desktop::host;
namespace commands = glimmerbox_desktop::commands;

constexpr std::string_view kBenchmark = "window benchmark";
constexpr int kStatusCalls = 200;
constexpr int kMatchRounds = 200'000;
// The most that the 2 GiB video's answers may add to the process's resident memory.
constexpr double kVideoPeakMiB = 64;

// One call of a command, until its answer has arrived; the answer's bytes.
std::size_t call_once(host::App& app, std::string_view command, const char* args_json) {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  std::size_t bytes = 0;
  commands::Responder responder([&](bool ok, std::string text) {
    if (!ok) {
      fail(kBenchmark, fmt::format("{} failed: {}", command, text));
    }
    std::lock_guard lock(mutex);
    bytes = text.size();
    answered = true;
    done.notify_all();
  });
  const glimmerbox_core::json::Json args = args_json == nullptr
                                               ? glimmerbox_core::json::Json::object()
                                               : glimmerbox_core::json::Json::parse(args_json);
  if (!commands::dispatch_command(app, command, &args, responder)) {
    fail(kBenchmark, fmt::format("{} isn't a command", command));
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answered; });
  return bytes;
}

// The system's load averages over 1, 5 and 15 minutes, as uptime gives them: the machine may be
// shared, and the figures beside them say how much.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{}, {}, {}", one, five, fifteen);
}

void statuses(host::App& app, Verdicts& verdicts) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kStatusCalls; ++i) {
    const Clock::time_point start = Clock::now();
    bytes = call_once(app, "status", nullptr);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const Spread s = spread(ms);
  std::printf(
      "status through dispatch_command, %d calls: median %.2f ms, p95 %.2f ms, worst "
      "%.2f ms (%zu bytes; target: median under 50 ms)\n",
      kStatusCalls, s.median, s.p95, s.worst, bytes);
  verdicts.check("status, median", s.median, "ms", below(50));
}

// `status` while a phone sends the chunks of one upload as fast as the server takes them: every
// chunk changes the index.
void statuses_while_uploading(host::App& app, const PhoneIdentity& identity, std::uint16_t port,
                              Verdicts& verdicts) {
  constexpr int kCalls = 100;
  constexpr int kMaxChunks = 32;
  constexpr std::uint64_t kChunk = glimmerbox_core::server::kChunkSizeDefault;
  std::atomic<bool> done{false};
  std::atomic<int> chunks{0};
  std::thread uploader([&] {
    glimmerbox_test::SimulatedPhone phone = phone_on(kBenchmark, identity, port);
    const std::string upload_id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
    std::string bytes(kChunk, '\0');
    glimmerbox_test::RequestOptions options;
    options.chunk_size = kChunk;
    for (int n = 0; n < kMaxChunks && !done.load(); ++n) {
      bytes[0] = static_cast<char>(n);
      auto answer = phone.request("PUT", fmt::format("/v2/uploads/{}/chunks/{}", upload_id, n),
                                  bytes, options);
      if (!answer || answer->status() != 200) {
        fail(kBenchmark, "a chunk was refused: " + (answer ? answer->body : answer.error()));
      }
      ++chunks;
    }
  });
  while (chunks.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<double> ms;
  // Calls that came after a chunk had changed the index since the call before.
  int after_chunk = 0;
  int last = 0;
  for (int i = 0; i < kCalls; ++i) {
    const int sent = chunks.load();
    after_chunk += sent != last ? 1 : 0;
    last = sent;
    const Clock::time_point start = Clock::now();
    (void)call_once(app, "status", nullptr);
    ms.push_back(ms_since(start));
    // As often as a phone's chunks come.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  uploader.join();
  const Spread s = spread(ms);
  std::printf(
      "status while a phone uploads, %d calls (%d chunks sent, %d calls after a chunk changed "
      "the index): median %.2f ms, p95 %.2f ms, worst %.2f ms\n",
      kCalls, chunks.load(), after_chunk, s.median, s.p95, s.worst);
  verdicts.check("status while a phone uploads, median", s.median, "ms", below(50));
}

// `status` while four items' files of 600 MB are copied at once for another program ("Open in
// another app"), the program opened being a stand-in that records its call and ends, never a
// real viewer. Each round copies afresh (a copy already there would be reused) and asks for
// `status` every 10 ms until every copy has answered; the target is every answer within 100 ms.
void statuses_while_copying(host::App& app, const glimmerbox_core::server::ServerState& state,
                            int rounds, Verdicts& verdicts) {
  namespace open_elsewhere = glimmerbox_desktop::open_elsewhere;
  constexpr int kCopies = 4;
  constexpr std::uint64_t kFileBytes = 600'000'000;
  constexpr double kTargetMs = 100;
  // The last items, whose files no other case stands in for.
  std::vector<std::string> keys;
  {
    auto guard = glimmerbox_core::server::lock_store(state);
    auto& conn = glimmerbox_core::server::store_of(*guard).conn();
    auto rows = conn.prepare(fmt::format(
        "SELECT asset_key FROM assets WHERE state = 'stored' ORDER BY rowid DESC LIMIT {}",
        kCopies));
    if (!rows) {
      fail(kBenchmark, "couldn't list items: " + rows.error().message);
    }
    while (rows->step().value_or(false)) {
      keys.push_back(rows->column_text(0).value_or(""));
    }
  }
  std::vector<fs::path> files;
  for (const std::string& key : keys) {
    auto found = state.item_file(key, 0);
    if (!found || !*found) {
      fail(kBenchmark, "an item to copy has no file");
    }
    files.push_back((*found)->path);
  }
  std::sort(files.begin(), files.end());
  if (files.size() != kCopies || std::unique(files.begin(), files.end()) != files.end()) {
    fail(kBenchmark, "the items to copy don't have a file each");
  }
  // Each a file of 600 MB of its own bytes, on the disk before the copies start.
  std::string block(1 << 20, '\0');
  for (std::size_t f = 0; f < files.size(); ++f) {
    fs::create_directories(files[f].parent_path());
    std::FILE* out = std::fopen(files[f].c_str(), "wb");
    for (std::uint64_t written = 0; out != nullptr && written < kFileBytes;) {
      for (std::size_t at = 0; at < block.size(); at += 4096) {
        block[at] = static_cast<char>(written / 4096 + at / 4096 + f);
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kFileBytes - written));
      if (std::fwrite(block.data(), 1, n, out) != n) {
        std::fclose(out);
        out = nullptr;
        break;
      }
      written += n;
    }
    if (out == nullptr || std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0 ||
        std::fclose(out) != 0) {
      fail(kBenchmark, "couldn't write a file of 600 MB to copy");
    }
  }

  glimmerbox_test::RecordingProgram opener("xdg-open");
  for (int round = 1; round <= rounds; ++round) {
    open_elsewhere::tidy_open_elsewhere();
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::unique_ptr<commands::Responder>> responders;
    const Clock::time_point start = Clock::now();
    for (const std::string& key : keys) {
      responders.push_back(std::make_unique<commands::Responder>([&](bool ok, std::string text) {
        if (!ok) {
          std::printf("  a copy failed: %s\n", text.c_str());
          ++failed;
        }
        ++answered;
      }));
      const glimmerbox_core::json::Json args = {{"assetKey", key}, {"n", 0}};
      if (!commands::dispatch_command(app, "open_elsewhere", &args, *responders.back())) {
        fail(kBenchmark, "open_elsewhere isn't a command");
      }
    }
    std::vector<double> ms;
    while (answered.load() < kCopies) {
      const Clock::time_point asked = Clock::now();
      (void)call_once(app, "status", nullptr);
      ms.push_back(ms_since(asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double copies_s = ms_since(start) / 1000;
    if (failed.load() > 0 ||
        opener.wait_for_launches(static_cast<std::size_t>(kCopies * round)).size() !=
            static_cast<std::size_t>(kCopies * round)) {
      fail(kBenchmark, "not every copy was opened");
    }
    const Spread s = spread(ms);
    std::printf(
        "status during %d \"open elsewhere\" copies of 600 MB, round %d of %d: %zu calls while "
        "the copies took %.1f s (%.0f MB/s together)\n",
        kCopies, round, rounds, ms.size(), copies_s,
        static_cast<double>(kCopies * kFileBytes) / 1e6 / copies_s);
    verdicts.check(fmt::format("status during 4 copies, round {}: median", round), s.median, "ms",
                   below(kTargetMs));
    verdicts.check(fmt::format("status during 4 copies, round {}: p95", round), s.p95, "ms",
                   below(kTargetMs));
    verdicts.check(fmt::format("status during 4 copies, round {}: worst", round), s.worst, "ms",
                   below(kTargetMs));
  }
  open_elsewhere::tidy_open_elsewhere();
  for (const fs::path& file : files) {
    fs::resize_file(file, 0);
  }
}

// `status` after each of a stream of small photos that a phone uploads one after another: each
// becomes a stored item (its chunk, the seal, the check, its manifest), which changes what the
// window's phone counts, freed count and preview counts are read from.
void statuses_while_storing(host::App& app, const PhoneIdentity& identity, std::uint16_t port,
                            Verdicts& verdicts) {
  constexpr int kPhotos = 60;
  constexpr std::size_t kPhotoBytes = 6 * 1024;
  constexpr std::uint64_t kChunk = glimmerbox_core::server::kChunkSizeDefault;
  glimmerbox_test::SimulatedPhone phone = phone_on(kBenchmark, identity, port);
  const auto send = [&](std::string_view method, const std::string& path, std::string_view body,
                        glimmerbox_test::RequestOptions options = {}) {
    auto answer = phone.request(method, path, body, options);
    if (!answer || answer->status() != 200) {
      fail(kBenchmark, fmt::format("{} {} was refused: {}", method, path,
                                   answer ? answer->body : answer.error()));
    }
    return glimmerbox_core::json::Json::parse(answer->body);
  };
  const std::string run_id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
  std::vector<double> ms;
  for (int i = 0; i < kPhotos; ++i) {
    std::string bytes(kPhotoBytes, '\0');
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      bytes[b] = static_cast<char>((b * 131 + static_cast<std::size_t>(i) * 7919) >> 3);
    }
    bytes.replace(0, run_id.size(), run_id);
    bytes.replace(run_id.size(), 8, fmt::format("{:08}", i));
    const std::string sha256 = glimmerbox_core::hash::sha256_hex(bytes);
    const std::string upload_id = glimmerbox_core::uuid_text(*glimmerbox_core::new_uuid());
    glimmerbox_test::RequestOptions options;
    options.chunk_size = kChunk;
    (void)send("PUT", fmt::format("/v2/uploads/{}/chunks/0", upload_id), bytes, options);
    (void)send("PUT", fmt::format("/v2/uploads/{}/seal", upload_id),
               fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":1,"sha256":"{}"}})",
                           bytes.size(), kChunk, sha256));
    while (send("GET", fmt::format("/v2/uploads/{}", upload_id), {})["state"] != "verified") {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string local_id = fmt::format("stream-{}-{}", run_id, i);
    const glimmerbox_core::json::Json manifest = {
        {"manifest_version", 1},
        {"device_id", identity.device_id},
        {"local_id", local_id},
        {"media_type", "photo"},
        {"captured_at", fmt::format("2026-12-01T10:{:02}:{:02}Z", i / 60, i % 60)},
        {"modified_at", nullptr},
        {"resources",
         glimmerbox_core::json::Json::array({{{"role", "original"},
                                              {"sha256", sha256},
                                              {"size", bytes.size()},
                                              {"filename", fmt::format("IMG_{:04}.JPG", i)},
                                              {"mime", "image/jpeg"}}})}};
    const std::string key =
        glimmerbox_core::hash::sha256_hex(fmt::format("{}:{}", identity.device_id, local_id));
    if (send("PUT", "/v2/assets/" + key, manifest.dump())["state"] != "stored") {
      fail(kBenchmark, "a photo of the stream wasn't stored");
    }
    const Clock::time_point start = Clock::now();
    (void)call_once(app, "status", nullptr);
    ms.push_back(ms_since(start));
  }
  const Spread s = spread(ms);
  std::printf("status after each of %d small photos stored one after another (load average %s):\n",
              kPhotos, load_average().c_str());
  verdicts.check("status after an item stored, median", s.median, "ms", below(50));
  verdicts.check("status after an item stored, p95", s.p95, "ms", below(50));
  verdicts.check("status after an item stored, worst", s.worst, "ms", below(50));
}

// Each piece that status reads of the served library, timed alone, so that a slow status shows
// where its time goes.
void status_pieces(const glimmerbox_core::server::ServerState& state) {
  constexpr int kPieceCalls = 20;
  // `before` runs ahead of each call, outside its time.
  const auto time = [&](const char* piece, const auto& read, const auto& before) {
    std::vector<double> ms;
    for (int i = 0; i < kPieceCalls; ++i) {
      before();
      const Clock::time_point start = Clock::now();
      read();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("  %-18s median %.2f ms\n", piece, spread(ms).median);
  };
  std::printf("status's pieces, %d calls each:\n", kPieceCalls);
  time(
      "devices", [&] { (void)state.devices(); }, [] {});
  time(
      "index_backups", [&] { (void)state.index_backups(); }, [] {});
  time(
      "library_seq", [&] { (void)state.library_seq(); }, [] {});
  time(
      "active_uploads", [&] { (void)state.active_uploads(); }, [] {});
  time(
      "freed_item_count", [&] { (void)state.freed_item_count(); }, [] {});
  time(
      "pc_preview_counts", [&] { (void)state.pc_preview_counts(); }, [] {});
  time(
      "extra_copy_status", [&] { (void)state.extra_copy_status(); }, [] {});
  time(
      "account_email", [&] { (void)state.account_email(); }, [] {});

  // The kept figures again, each call after a write that changes an item (one stored item freed
  // on its phone, or no longer): what a phone storing or freeing items costs the next status.
  std::string key;
  {
    auto guard = glimmerbox_core::server::lock_store(state);
    auto& conn = glimmerbox_core::server::store_of(*guard).conn();
    key =
        conn.query_text("SELECT asset_key FROM assets WHERE state = 'stored' LIMIT 1").value_or("");
  }
  const auto change_an_item = [&] {
    auto guard = glimmerbox_core::server::lock_store(state);
    auto& conn = glimmerbox_core::server::store_of(*guard).conn();
    auto changed = conn.execute(fmt::format(
        "UPDATE assets SET freed_at = CASE WHEN freed_at IS NULL THEN '2026-12-01T00:00:00Z' END "
        "WHERE asset_key = '{}'",
        key));
    if (!changed) {
      fail(kBenchmark, "couldn't change an item: " + changed.error().message);
    }
  };
  std::printf("the kept figures after an item-changing write, %d calls each:\n", kPieceCalls);
  time(
      "devices", [&] { (void)state.devices(); }, change_an_item);
  time(
      "freed_item_count", [&] { (void)state.freed_item_count(); }, change_an_item);
  time(
      "pc_preview_counts", [&] { (void)state.pc_preview_counts(); }, change_an_item);
}

void matching() {
  std::vector<std::string> names;
  std::vector<std::string> misses;
  for (const commands::CommandSpec& command : commands::command_table()) {
    names.emplace_back(command.name);
    std::string miss(command.name);
    miss.back() = miss.back() == 'x' ? 'y' : 'x';
    misses.push_back(std::move(miss));
  }
  for (const auto* list : {&names, &misses}) {
    std::size_t found = 0;
    const Clock::time_point start = Clock::now();
    for (int round = 0; round < kMatchRounds; ++round) {
      for (const std::string& name : *list) {
        found += commands::find_command(name).has_value() ? 1 : 0;
      }
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      (static_cast<double>(kMatchRounds) * static_cast<double>(list->size()));
    std::printf("matching %s: %.1f ns per call (%zu found)\n",
                list == &names ? "the 50 names" : "50 near misses", ns, found);
  }
}

// Times a command `calls` times; its spread in ms and the last answer's bytes.
std::pair<Spread, std::size_t> time_command(host::App& app, std::string_view command,
                                            const std::string& args, int calls) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < calls; ++i) {
    const Clock::time_point start = Clock::now();
    bytes = call_once(app, command, args.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {spread(ms), bytes};
}

void timelines(host::App& app, const glimmerbox_core::server::ServerState& state,
               Verdicts& verdicts) {
  const std::int64_t seq = state.library_seq().value_or(0);
  constexpr int kCalls = 50;
  const auto [recent, recent_bytes] =
      time_command(app, "timeline", fmt::format(R"({{"since":{}}})", seq - 1000), kCalls);
  std::printf(
      "timeline from a since 1,000 changes back, %d calls: median %.2f ms, p95 %.2f ms, worst "
      "%.2f ms (%zu bytes; target: median under 50 ms)\n",
      kCalls, recent.median, recent.p95, recent.worst, recent_bytes);
  verdicts.check("timeline from 1,000 changes back, median", recent.median, "ms", below(50));
  constexpr int kWholeCalls = 5;
  const auto [whole, whole_bytes] = time_command(app, "timeline", R"({"since":0})", kWholeCalls);
  std::printf(
      "timeline from 0 (the whole library), %d calls: median %.1f ms, worst %.1f ms, %zu "
      "bytes\n",
      kWholeCalls, whole.median, whole.worst, whole_bytes);
  constexpr int kAlbumCalls = 20;
  const auto [albums, album_bytes] = time_command(app, "albums", "{}", kAlbumCalls);
  std::printf(
      "albums (200 albums, 20,000 memberships), %d calls: median %.2f ms, p95 %.2f ms, "
      "worst %.2f ms (%zu bytes)\n",
      kAlbumCalls, albums.median, albums.p95, albums.worst, album_bytes);
  verdicts.check("albums, median", albums.median, "ms", below(30));
}

// A value of /proc/self/status or /proc/self/io, in its own unit (kB or bytes).
std::uint64_t proc_value(const char* file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      return std::stoull(line.substr(key.size()));
    }
  }
  return 0;
}

// A raw connection to the listener, for the player's request that is read for a while and then
// dropped.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail(kBenchmark, "couldn't connect to the media listener");
  }
  return fd;
}

// An answer read off a connection with its body dropped as it comes: its status and how many
// body bytes its Content-Length promised and came.
struct DroppedAnswer {
  int status = 0;
  std::uint64_t body_bytes = 0;
};

DroppedAnswer drop_answer(int fd) {
  std::string head;
  // A byte at a time up to the head's end, so that nothing of the body is taken for the head.
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    if (::recv(fd, &c, 1, 0) != 1) {
      fail(kBenchmark, "the listener closed the connection inside an answer's head");
    }
    head.push_back(c);
  }
  DroppedAnswer answer;
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) {
    fail(kBenchmark, "the listener's answer has no status line");
  }
  answer.status = std::atoi(head.c_str() + 9);
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const std::size_t at = head.find(kLength);
  if (at == std::string::npos) {
    fail(kBenchmark, "the listener's answer has no Content-Length");
  }
  const std::uint64_t length = std::strtoull(head.c_str() + at + kLength.size(), nullptr, 10);
  std::vector<char> buffer(64 * 1024);
  while (answer.body_bytes < length) {
    // recv, not read: the process's count of bytes read then holds the listener's reads alone.
    const ssize_t got = ::recv(
        fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - answer.body_bytes), 0);
    if (got <= 0) {
      fail(kBenchmark, "the listener closed the connection inside an answer's body");
    }
    answer.body_bytes += static_cast<std::uint64_t>(got);
  }
  return answer;
}

void media(host::App& app, const glimmerbox_core::server::ServerState& state, const fs::path& root,
           Verdicts& verdicts) {
  namespace media = glimmerbox_desktop::media;
  auto started = media::MediaListener::start(
      app.window_runtime(),
      [&app](const media::MediaRequest& request) { return media::window_protocol(app, request); });
  if (!started) {
    fail(kBenchmark, "couldn't start the media listener: " + started.error());
  }
  const std::unique_ptr<media::MediaListener> listener = *std::move(started);
  const std::uint16_t port = listener->port();
  const auto request_for = [&](const std::string& path, std::optional<std::string> range) {
    glimmerbox_test::HttpRequest request;
    request.target = "http://glimmerbox.localhost/" + path;
    request.headers = {{"Host", "glimmerbox.localhost"},
                       {"Proxy-Authorization", listener->authorization()}};
    if (range)
      request.headers.emplace_back("Range", *range);
    return request;
  };

  // 500 thumbnails: the store forgot the index's thumbnail rows at opening, as their files
  // aren't there, so 500 stored items get a small JPEG and its row again.
  std::vector<std::string> keys;
  {
    auto guard = glimmerbox_core::server::lock_store(state);
    auto& conn = glimmerbox_core::server::store_of(*guard).conn();
    auto rows = conn.prepare("SELECT asset_key FROM assets WHERE state = 'stored' LIMIT 500");
    if (!rows) {
      fail(kBenchmark, "couldn't list items: " + rows.error().message);
    }
    while (rows->step().value_or(false)) {
      keys.push_back(rows->column_text(0).value_or(""));
    }
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4000, 'j');
    for (const std::string& key : keys) {
      const std::string relative =
          fmt::format(".glimmerbox/thumbs/{}/{}.thumb.jpg", key.substr(0, 2), key);
      fs::create_directories((root / relative).parent_path());
      std::ofstream(root / relative, std::ios::binary) << jpeg;
      auto added = conn.execute(fmt::format(
          "INSERT OR REPLACE INTO derived (asset_key, kind, modified_at, source_sha256, sha256, "
          "size, width, height, path, updated_at) VALUES ('{0}', 'thumb', NULL, '{0}', '{0}', {1}, "
          "1, 1, '{2}', '2025-01-01T00:00:00Z')",
          key, jpeg.size(), relative));
      if (!added) {
        fail(kBenchmark, "couldn't add a thumbnail row: " + added.error().message);
      }
    }
  }
  if (keys.empty()) {
    fail(kBenchmark, "no thumbnails to ask for");
  }
  constexpr int kConnections = 6;
  std::vector<double> latencies(keys.size());
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&] {
      glimmerbox_test::HttpClient client(port);
      for (std::size_t i = next++; i < keys.size(); i = next++) {
        const Clock::time_point asked = Clock::now();
        auto answer = client.send(request_for("thumb/" + keys[i], std::nullopt));
        if (!answer || answer->status != 200)
          ++failures;
        latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Spread thumbs = spread(latencies);
  std::printf(
      "500 thumbnails through the listener on %d connections: %.0f requests/s, latency "
      "median %.2f ms, p95 %.2f ms, worst %.2f ms (%d failed)\n",
      kConnections, static_cast<double>(keys.size()) / seconds, thumbs.median, thumbs.p95,
      thumbs.worst, failures.load());

  // A 2 GiB video, a hole on disk, in place of one item's file.
  std::string video_key;
  fs::path video;
  {
    auto guard = glimmerbox_core::server::lock_store(state);
    auto& conn = glimmerbox_core::server::store_of(*guard).conn();
    auto row = conn.prepare(
        "SELECT r.asset_key, b.path FROM resources r JOIN blobs b USING (sha256) JOIN assets a "
        "USING (asset_key) WHERE b.state = 'stored' AND a.state = 'stored' AND r.role = "
        "'original' ORDER BY r.rowid LIMIT 1");
    if (!row || !row->step().value_or(false))
      fail(kBenchmark, "no stored file to stand in");
    video_key = row->column_text(0).value_or("");
    video = root / row->column_text(1).value_or("");
  }
  constexpr std::uint64_t kVideoBytes = 2ull << 30;
  fs::create_directories(video.parent_path());
  { std::ofstream(video, std::ios::binary | std::ios::trunc); }
  fs::resize_file(video, kVideoBytes);
  const std::string file = fmt::format("file/{}/0", video_key);
  // The heap the cases before left free goes back to the system first: kept, it would take this
  // case's buffers unseen, and the figure would tell only what the case adds beyond it. Then the
  // peak resident size is reset to the present one.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t rss_before = proc_value("/proc/self/status", "VmHWM:");
  const std::uint64_t read_before = proc_value("/proc/self/io", "rchar:");
  std::uint64_t sent = 0;
  const Clock::time_point video_start = Clock::now();
  {
    const int fd = connect_to(port);
    const std::string bytes = glimmerbox_test::request_bytes(request_for(file, std::nullopt), port);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      fail(kBenchmark, "couldn't send the first request");
    }
    std::vector<char> buffer(64 * 1024);
    while (sent < (1u << 20)) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0)
        break;
      sent += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
  }
  // The ranges on one kept-alive connection, each answer's body read and dropped as it comes, so
  // that the figure holds what the listener holds and not a client's copies of its answers.
  const int ranged = connect_to(port);
  std::vector<std::string> ranges = {"bytes=0-", fmt::format("bytes={}-", kVideoBytes / 2),
                                     fmt::format("bytes={}-", kVideoBytes - 1000)};
  for (int i = 0; i < 100; ++i) {
    ranges.push_back(fmt::format("bytes={}-", kVideoBytes / 4 + i * media::kMaxRangeBytes));
  }
  for (const std::string& range : ranges) {
    const std::string bytes = glimmerbox_test::request_bytes(request_for(file, range), port);
    if (::write(ranged, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      fail(kBenchmark, "couldn't send a range's request");
    }
    const DroppedAnswer answer = drop_answer(ranged);
    if (answer.status != 206) {
      fail(kBenchmark, fmt::format("a range failed: {} answered {}", range, answer.status));
    }
    sent += answer.body_bytes;
  }
  ::close(ranged);
  const double video_seconds = std::chrono::duration<double>(Clock::now() - video_start).count();
  const std::uint64_t rss_peak = proc_value("/proc/self/status", "VmHWM:");
  const std::uint64_t read = proc_value("/proc/self/io", "rchar:") - read_before;
  const double peak_mib =
      std::max(0.0, static_cast<double>(rss_peak) - static_cast<double>(rss_before)) / 1024.0;
  std::printf(
      "2 GiB video through the listener (1 MiB of a whole-file answer, then %zu ranges): "
      "%.0f MB/s, %.1f MB sent, peak resident memory +%.1f MiB, %.1f MB read by the process "
      "(the first answer's MiB that its client read included)\n",
      ranges.size(), static_cast<double>(sent) / 1e6 / video_seconds,
      static_cast<double>(sent) / 1e6, peak_mib, static_cast<double>(read) / 1e6);
  verdicts.check("2 GiB video: peak resident memory above before", peak_mib, "MiB",
                 below(kVideoPeakMiB));
  listener->stop();
}

// Set in the run started again under the display wrapper, so that it never starts a third.
constexpr const char* kUnderWrapper = "GLIMMERBOX_BENCH_UNDER_DISPLAY";
constexpr int kWebViewCalls = 5;
// Far beyond what the page needs; past it the case is reported as failed rather than hanging.
constexpr std::chrono::minutes kWebViewWaitLimit{5};

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path folder(rest.substr(0, colon));
    if (::access((folder / program).c_str(), X_OK) == 0) {
      return true;
    }
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// Without a display, starts this benchmark again under the tests' display wrapper, with its own
// Xvfb and session bus; returns only when that can't be done, with the reason.
std::string run_under_display(char** argv) {
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    return {};
  }
  if (std::getenv(kUnderWrapper) != nullptr) {
    return "the display wrapper gave no display";
  }
  const fs::path wrapper = GLIMMERBOX_WITH_DISPLAY;
  if (::access(wrapper.c_str(), X_OK) != 0) {
    return fmt::format("no display, and the display wrapper {} can't run", wrapper.string());
  }
  if (!on_path("Xvfb") || !on_path("dbus-run-session")) {
    return "no display, and Xvfb or dbus-run-session isn't installed";
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return "no display, and the benchmark can't find its own program to start it again";
  }
  ::setenv(kUnderWrapper, "1", 1);
  std::vector<std::string> args = {wrapper.string(), self.string()};
  for (char** arg = argv + 1; *arg != nullptr; ++arg) {
    args.emplace_back(*arg);
  }
  std::vector<char*> pointers;
  for (std::string& arg : args) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  std::fflush(stdout);
  ::execv(wrapper.c_str(), pointers.data());
  return fmt::format("no display, and the display wrapper couldn't start: {}",
                     std::generic_category().message(errno));
}

// Runs GTK's main loop until `done` holds; false when the limit passed first.
bool pump_until(const std::function<bool()>& done) {
  return glimmerbox_test::run_main_loop_until(done, kWebViewWaitLimit);
}

// invoke("timeline", {since: 0}) from a page of the benchmark's own in the real window's web view
// and bridge, timed in the page from the call to the resolved promise.
void web_view_timeline(host::App& app, const fs::path& folder, const std::string& no_display) {
  if (!no_display.empty()) {
    std::printf("timeline through the web view: skipped (%s)\n", no_display.c_str());
    return;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::printf("timeline through the web view: skipped (GTK couldn't open the display %s)\n",
                std::getenv("DISPLAY"));
    return;
  }
  static constexpr std::string_view kPage =
      "<!doctype html><html><head><meta charset=utf-8></head><body></body></html>";
  static const glimmerbox_desktop::embedded::EmbeddedFile kFiles[] = {{"index.html", kPage}};
  namespace window = glimmerbox_desktop::window;
  window::WindowOptions options{kFiles,
                                folder / "webview-data",
                                folder / "webview-cache",
                                [&app](std::string name, std::optional<nlohmann::json> args,
                                       glimmerbox_desktop::bridge::Responder responder) {
                                  commands::invoke_from_page(app, std::move(name), std::move(args),
                                                             std::move(responder));
                                },
                                [](WebKitWebContext*, WebKitWebView*) {},
                                std::string(window::kIndexPage)};
  const window::MainWindow shown = window::make_main_window(std::move(options));
  bool loaded = false;
  g_signal_connect(shown.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       *static_cast<bool*>(data) = true;
                     }
                   }),
                   &loaded);
  const std::string script = fmt::format(R"(
    const ms = [];
    let items = 0;
    for (let i = 0; i < {}; ++i) {{
      const start = performance.now();
      const page = await glimmerbox.invoke('timeline', {{since: 0}});
      ms.push(performance.now() - start);
      items = page.items.length;
    }}
    return {{ms, items}};
  )",
                                         kWebViewCalls);
  const bool ready = pump_until([&] { return loaded; });
  std::optional<glimmerbox_test::ScriptOutcome> outcome;
  if (ready) {
    outcome = glimmerbox_test::run_async_script(shown.view, script, kWebViewWaitLimit);
  }
  g_signal_handlers_disconnect_by_data(shown.view, &loaded);
  gtk_widget_destroy(GTK_WIDGET(shown.window));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (!outcome || outcome->error) {
    fail(kBenchmark, fmt::format("timeline through the web view failed: {}",
                                 !ready     ? "the page didn't load"
                                 : !outcome ? "the page's calls didn't finish"
                                            : *outcome->error));
  }
  const nlohmann::json answer = nlohmann::json::parse(outcome->json);
  const Spread s = spread(answer["ms"].get<std::vector<double>>());
  std::printf(
      "timeline from 0 through the web view's invoke, %d calls: median %.1f ms, p95 %.1f ms, "
      "worst %.1f ms (%d items)\n",
      kWebViewCalls, s.median, s.p95, s.worst, answer["items"].get<int>());
}

// The index's files aren't on disk, so each file the re-check found due would be missing: it
// would mark them 256 at a time, a commit every 150 ms or so, for minutes, as no library in use
// has it do. With every file checked lately, it runs as it does between its rounds.
void mark_files_checked_lately(const fs::path& root) {
  auto library = glimmerbox_core::layout::open_library(root);
  if (!library) {
    fail(kBenchmark, "couldn't open the library: " + library.error().display());
  }
  auto conn = glimmerbox_core::sqlite::Connection::open(
      glimmerbox_core::layout::index_path(*library), SQLITE_OPEN_READWRITE);
  if (!conn) {
    fail(kBenchmark, "couldn't open the index: " + conn.error().message);
  }
  if (auto done =
          conn->execute("UPDATE blobs SET checked_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
      !done) {
    fail(kBenchmark, "couldn't mark the files checked: " + done.error().message);
  }
}

int run(int argc, char** argv) {
  const std::string no_display = run_under_display(argv);
  const auto [rounds, items] = read_run_size(kBenchmark, "window", argc, argv, kMemberships);
  const OwnSurroundings surroundings;
  Verdicts verdicts{std::string(kBenchmark)};

  glimmerbox_test::TempDir folder;
  const fs::path library = folder / "library";
  const PhoneIdentity identity = make_library(kBenchmark, library, folder / "gx-serve.log");
  fill_feed_index(kBenchmark, library, identity.device_id, items);
  mark_files_checked_lately(library);
  std::printf("%llu items filled\n", static_cast<unsigned long long>(items));

  host::App app(host::generate_context("com.velmorrow.glimmerbox.desktop.bench"), {});
  auto state = std::make_shared<host::AppState>(host::settings_folder(app), host::NoLibrary{},
                                                std::nullopt, false);
  app.state().manage(state);
  const host::ServerStart start = [](const fs::path& root, bool create) {
    host::ServerHostOptions options;
    options.port = 0;
    // The background workers run, as the program runs them.
    return host::start_server(root, create, options);
  };
  if (auto switched = host::switch_library(app, library, false, start); !switched) {
    fail(kBenchmark, "couldn't serve the library: " + switched.error());
  }
  {
    std::unique_lock lock(state->library_mutex);
    const auto served = std::get<host::Running>(state->library).handle.info().state;
    lock.unlock();
    // The library view's cases first: status's phone counts take long on this index.
    timelines(app, served, verdicts);
    web_view_timeline(app, folder.path(), no_display);
    statuses(app, verdicts);
    statuses_while_uploading(app, identity, served.listening_port->load(), verdicts);
    statuses_while_storing(app, identity, served.listening_port->load(), verdicts);
    status_pieces(served);
    statuses_while_copying(app, served, rounds, verdicts);
    // Last, once the workers' first passes are over (the re-check walks every file of this index,
    // none of which is on disk): the peak memory is the whole process's.
    media(app, served, library, verdicts);
  }
  matching();
  {
    std::lock_guard lock(state->library_mutex);
    state->library = host::NoLibrary{};
  }
  return verdicts.exit_status();
}

}  // namespace
}  // namespace glimmerbox_bench

int main(int argc, char** argv) {
  return glimmerbox_bench::run(argc, argv);
}
