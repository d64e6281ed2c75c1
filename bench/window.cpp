// How the window's commands hold up on a large library: bench/feed's index of 100,000 items
// served through the desktop host on a free port, then, on one thread:
//
//   - `status` through dispatch_command, from the call until its answer's JSON text has arrived,
//     200 times (median, 95th percentile, worst; the target is a median under 50 ms);
//   - matching the 50 names and 50 near misses of them, in nanoseconds per call.
//
// Everything lies in a temporary folder that is removed afterwards, with per-user folders of its
// own and the relay off.
//
//   window [--rounds N] [--items N]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_library.h"
#include "bench/feed_index.h"
#include "bench/gx_serve_child.h"
#include "core/src/server/state.h"
#include "desktop/src/app.h"
#include "desktop/src/app_state.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/library_commands.h"
#include "desktop/src/server_host.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_bench {
namespace {

namespace fs = std::filesystem;
namespace host = glimmerbox_desktop::host;
namespace commands = glimmerbox_desktop::commands;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBenchmark = "window benchmark";
constexpr int kStatusCalls = 200;
constexpr int kMatchRounds = 200'000;

struct Spread {
  double median = 0;
  double p95 = 0;
  double worst = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  return {at(0.5), at(0.95), values.back()};
}

// One call of `status`, until its answer has arrived; the answer's bytes.
std::size_t status_once(host::App& app) {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  std::size_t bytes = 0;
  commands::Responder responder([&](bool ok, std::string text) {
    if (!ok) {
      fail(kBenchmark, "status failed: " + text);
    }
    std::lock_guard lock(mutex);
    bytes = text.size();
    answered = true;
    done.notify_all();
  });
  if (!commands::dispatch_command(app, "status", nullptr, responder)) {
    fail(kBenchmark, "status isn't a command");
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answered; });
  return bytes;
}

void statuses(host::App& app) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kStatusCalls; ++i) {
    const Clock::time_point start = Clock::now();
    bytes = status_once(app);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const Spread s = spread(ms);
  std::printf(
      "status through dispatch_command, %d calls: median %.2f ms, p95 %.2f ms, worst "
      "%.2f ms (%zu bytes; target: median under 50 ms)\n",
      kStatusCalls, s.median, s.p95, s.worst, bytes);
}

// Each piece that status reads of the served library, timed alone, so that a slow status shows
// where its time goes.
void status_pieces(const glimmerbox_core::server::ServerState& state) {
  constexpr int kPieceCalls = 20;
  const auto time = [&](const char* piece, const auto& read) {
    std::vector<double> ms;
    for (int i = 0; i < kPieceCalls; ++i) {
      const Clock::time_point start = Clock::now();
      read();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("  %-18s median %.2f ms\n", piece, spread(ms).median);
  };
  std::printf("status's pieces, %d calls each:\n", kPieceCalls);
  time("devices", [&] { (void)state.devices(); });
  time("index_backups", [&] { (void)state.index_backups(); });
  time("library_seq", [&] { (void)state.library_seq(); });
  time("active_uploads", [&] { (void)state.active_uploads(); });
  time("freed_item_count", [&] { (void)state.freed_item_count(); });
  time("pc_preview_counts", [&] { (void)state.pc_preview_counts(); });
  time("extra_copy_status", [&] { (void)state.extra_copy_status(); });
  time("account_email", [&] { (void)state.account_email(); });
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

int run(int argc, char** argv) {
  const auto [rounds, items] = read_run_size(kBenchmark, "window", argc, argv, kMemberships);
  (void)rounds;
  const OwnSurroundings surroundings;

  glimmerbox_test::TempDir folder;
  const fs::path library = folder / "library";
  const PhoneIdentity identity = make_library(kBenchmark, library, folder / "gx-serve.log");
  fill_feed_index(kBenchmark, library, identity.device_id, items);
  std::printf("%llu items filled\n", static_cast<unsigned long long>(items));

  host::App app(host::generate_context("com.velmorrow.glimmerbox.desktop.bench"), {});
  auto state = std::make_shared<host::AppState>(host::settings_folder(app), host::NoLibrary{},
                                                std::nullopt, false);
  app.state().manage(state);
  const host::ServerStart start = [](const fs::path& root, bool create) {
    host::ServerHostOptions options;
    options.port = 0;
    // No background workers: the index's files are rows without files, which the re-check would
    // spend the run reporting missing, holding the store lock that status waits for.
    options.workers.emplace();
    return host::start_server(root, create, options);
  };
  if (auto switched = host::switch_library(app, library, false, start); !switched) {
    fail(kBenchmark, "couldn't serve the library: " + switched.error());
  }
  statuses(app);
  {
    std::unique_lock lock(state->library_mutex);
    const auto served = std::get<host::Running>(state->library).handle.info().state;
    lock.unlock();
    status_pieces(served);
  }
  matching();
  {
    std::lock_guard lock(state->library_mutex);
    state->library = host::NoLibrary{};
  }
  return 0;
}

}  // namespace
}  // namespace glimmerbox_bench

int main(int argc, char** argv) {
  return glimmerbox_bench::run(argc, argv);
}
