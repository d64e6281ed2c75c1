// gx-serve --library DIR [--create] [--port N]
// gx-serve --library DIR --list-backups
// gx-serve --library DIR --restore NAME --location library|this_pc
//
// Serves the phone API on the library in DIR (made first with --create when DIR isn't a library
// yet) with the environment's settings, on all IPv4 interfaces at port N (the phone port unless
// given; 0 picks a free one). Once serving it prints one JSON line {"port": N, "library_id": "..."}
// and then reads commands from standard input, one per line:
//   pair NAME         prints the pairing payload of a new QR offer as one JSON line
//   allow DEVICE_ID   allows a phone that waits to be allowed; prints {"allowed": true|false}
//   backup            backs the index up now, as the desktop's command does; prints
//                     {"backup": NAME} once it is made
//   relay-status      prints the relay connection's status, or null when no relay runs
//   health            prints the health report's rows as one JSON array
//   pair-code NAME    asks the relay for a pairing code for a new code offer, as the desktop's
//                     code pairing does; prints {"code": ..., "expires_at": ...} or
//                     {"error": TEXT}
//   withdraw-code     asks the relay to withdraw the pairing code; prints {"asked": true}
//   copy-start FOLDER starts keeping an extra copy in FOLDER; copy-stop stops keeping it;
//   copy-eject        pauses it so its drive can be removed; copy-now asks for a round now;
//   copy-view         prints the copy's view (null when no copy is kept); copy-put-back puts
//                     damaged library files back from it and prints what it did. Each of the
//                     six prints one line: its result (null when it has none) or {"error": TEXT}
//   account-code EMAIL
//                     asks the relay to e-mail a sign-up code; prints the answer's expiry as a
//                     JSON string, or {"error": TEXT} with the text the window shows
//   sign-up EMAIL CODE
//                     signs up on the relay with the e-mailed code and saves the account; prints
//                     whether the relay made a new account (true or false), or {"error": TEXT}
//   quit              stops gracefully (so do the end of input, SIGTERM and SIGINT)
// The log and every error (one line each) go to standard error.
//
// As the desktop does, it follows the library's folder: when it goes away phones are told the
// library is unavailable, and when it comes back (holding the same library with the same key)
// serving carries on. Maintenance runs every minute. Stopping takes at most a few seconds, however
// phones' connections stall. It raises its limit on open files to the hard limit and holds at most
// half that many connections (and never more than the server's own cap).
//
// Two modes don't serve. --list-backups prints the library's index backups (the library drive's
// and this PC's, newest first) as one JSON array of rows with their summaries, or the problem that
// kept a summary from being read. --restore puts the backup of that name and place in place of the
// index, as the desktop does while the library isn't served, and prints what it recovered as one
// JSON line. Both exit 0 when done, or print the error on standard error and exit 1.
//
// The relay runs only when GLIMMERBOX_RELAY names an endpoint ("off", or no variable at all, means
// none, so that a development server never reaches the built-in relay), with the invite key of
// relay-invite.key in the per-user state folder; a relay that can't start is logged and serving
// goes on. Stopping stops the relay first: an attempt in flight is given up, a standing connection
// is closed.
//
// --allow-copy-on-library-drive lets the extra copy lie on the library's own drive, for tests
// whose folders all lie on one disk.
//
// For tests only: GLIMMERBOX_TEST_CHUNK_BUDGET=BYTES (a positive decimal) sets the budget of chunk
// bodies in flight to BYTES instead of the desktop's, so that a test can show with small chunks
// that the memory held follows the budget.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/src/base/fd.h"
#include "core/src/base/try.h"
#include "core/src/index_backup.h"
#include "core/src/index_restore.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/memory.h"
#include "core/src/platform/services.h"
#include "core/src/server/common/config.h"
#include "core/src/server/desktop.h"
#include "core/src/server/http/runtime.h"
#include "core/src/server/http/server.h"
#include "core/src/server/pc_media/pc_media.h"
#include "core/src/server/phone_api/body_budget.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/relay/relay_accounts.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/health.h"
#include "core/src/server/serving.h"
#include "core/src/server/state.h"
#include "core/src/server/store/restore.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::gx_serve {
namespace {

constexpr std::string_view kLogTarget = "glimmerbox_core::server::gx_serve";
constexpr std::string_view kUsage =
    "usage: gx-serve --library DIR [--create] [--port N] [--allow-copy-on-library-drive] | "
    "--list-backups | --restore NAME "
    "--location library|this_pc";
constexpr const char* kTestChunkBudgetVariable = "GLIMMERBOX_TEST_CHUNK_BUDGET";

struct Options {
  std::filesystem::path library;
  bool create = false;
  std::uint16_t port = kPhonePort;
  bool list_backups = false;
  // The backup to restore: its name and place.
  std::optional<std::string> restore;
  std::optional<index_backup::Location> location;
  bool allow_copy_on_library_drive = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool have_library = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--create") {
      options.create = true;
    } else if (arg == "--allow-copy-on-library-drive") {
      options.allow_copy_on_library_drive = true;
    } else if (arg == "--list-backups") {
      options.list_backups = true;
    } else if (arg == "--restore" && i + 1 < argc) {
      options.restore.emplace(argv[++i]);
    } else if (arg == "--location" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      options.location = index_backup::parse_location(value);
      if (!options.location) {
        log::error(kLogTarget, fmt::format("--location takes library or this_pc, not {}", value));
        return std::nullopt;
      }
    } else if ((arg == "--library" || arg == "--port") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (arg == "--library") {
        options.library = value;
        have_library = !value.empty();
        continue;
      }
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (error != std::errc{} || end != value.data() + value.size()) {
        log::error(kLogTarget, fmt::format("--port takes a number from 0 to 65535, not {}", value));
        return std::nullopt;
      }
    } else {
      log::error(kLogTarget, fmt::format("unknown or incomplete argument {}; {}", arg, kUsage));
      return std::nullopt;
    }
  }
  if (!have_library) {
    log::error(kLogTarget, fmt::format("--library is required; {}", kUsage));
    return std::nullopt;
  }
  if (options.restore.has_value() != options.location.has_value() ||
      (options.restore && (options.list_backups || options.create)) ||
      (options.list_backups && options.create)) {
    log::error(kLogTarget, fmt::format("--restore takes --location and goes with neither "
                                       "--list-backups nor --create; {}",
                                       kUsage));
    return std::nullopt;
  }
  return options;
}

CoreResult<layout::LibraryLayout> library_of(const Options& options) {
  if (options.create && !layout::is_library_folder(options.library)) {
    return layout::create_library(options.library);
  }
  return layout::open_library(options.library);
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Where a phone on this network reaches the server, for the pairing payload.
std::vector<std::string> addresses(std::uint16_t port) {
  std::vector<std::string> out;
  if (const std::optional<platform::Ipv4Address> address = platform::local_ipv4()) {
    out.push_back(fmt::format("{}:{}", address->to_string(), port));
  }
  return out;
}

// What the desktop's code pairing does: a code pairing token, its payload, and the relay's code
// for it.
json::OrderedJson pair_by_code(const ServerState& state, std::string_view name) {
  json::OrderedJson answer;
  const std::optional<RelayHandle> handle = state.relay->handle();
  if (!handle) {
    answer["error"] =
        state.require_relay() ? "the relay isn't running" : state.require_relay().error().message;
    return answer;
  }
  auto token = state.create_code_pairing_token(
      std::nullopt, name.empty() ? std::nullopt : std::optional<std::string>(name));
  if (!token) {
    answer["error"] = token.error().message();
    return answer;
  }
  const std::optional<std::string> relay = state.relay_endpoint();
  json::Json payload = pairing_qr_payload(
      state.library_id, state.public_key_hex(), *token, addresses(state.listening_port->load()),
      relay ? std::optional<std::string_view>(*relay) : std::nullopt);
  auto code = relay::request_pairing_code(*handle, std::move(payload));
  if (!code) {
    answer["error"] = code.error();
    return answer;
  }
  answer["code"] = code->code;
  answer["expires_at"] = code->expires_at;
  return answer;
}

// One line for an extra-copy command: its result, or {"error": text}.
template <typename T, typename Write>
std::string copy_answer(const std::expected<T, ApiError>& result, Write&& write) {
  if (!result) {
    json::OrderedJson answer;
    answer["error"] = result.error().message();
    return json::dump_compact(answer);
  }
  if constexpr (std::is_void_v<T>) {
    return std::string("null");
  } else {
    return write(*result);
  }
}

// The extra-copy commands; false when the command is none of them.
bool run_copy_command(const ServerState& state, std::string_view command,
                      std::string_view argument) {
  const auto done = [] { return std::string("null"); };
  if (command == "copy-start") {
    print_line(copy_answer(state.start_extra_copy(std::filesystem::path(argument)), done));
  } else if (command == "copy-stop") {
    print_line(copy_answer(state.stop_extra_copy(), done));
  } else if (command == "copy-eject") {
    state.eject_extra_copy();
    print_line("null");
  } else if (command == "copy-now") {
    state.extra_copy_now();
    print_line("null");
  } else if (command == "copy-view") {
    print_line(copy_answer(state.extra_copy_status(), [](const std::optional<CopyView>& view) {
      return view ? json::dump_compact(safekeeping::to_json(*view)) : std::string("null");
    }));
  } else if (command == "copy-put-back") {
    print_line(copy_answer(state.put_back_from_extra_copy(), [](const PutBack& put_back) {
      return json::dump_compact(safekeeping::to_json(put_back));
    }));
  } else {
    return false;
  }
  return true;
}

void run_command(const ServerState& state, std::string_view line) {
  const std::size_t space = line.find(' ');
  const std::string_view command = line.substr(0, space);
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (run_copy_command(state, command, argument)) {
    return;
  }
  if (command == "pair") {
    std::optional<std::string> name;
    if (!argument.empty()) {
      name.emplace(argument);
    }
    auto token = state.create_pairing_token(std::nullopt, std::move(name));
    if (!token) {
      log::error(kLogTarget,
                 fmt::format("couldn't make a pairing offer: {}", token.error().message()));
      return;
    }
    const std::optional<std::string> relay = state.relay_endpoint();
    print_line(pairing_qr_text(state.library_id, state.public_key_hex(), *token,
                               addresses(state.listening_port->load()),
                               relay ? std::optional<std::string_view>(*relay) : std::nullopt));
  } else if (command == "allow") {
    const std::optional<Uuid> id = parse_uuid_strict(argument);
    if (!id) {
      log::error(kLogTarget, fmt::format("allow takes a device id (a lowercase UUID), not {:?}",
                                         std::string(argument)));
      return;
    }
    auto allowed = state.allow_device(*id);
    if (!allowed) {
      log::error(kLogTarget,
                 fmt::format("couldn't allow {}: {}", argument, allowed.error().message()));
      return;
    }
    json::OrderedJson answer;
    answer["allowed"] = *allowed;
    print_line(json::dump_compact(answer));
  } else if (command == "backup") {
    auto made = state.back_up_index_now();
    if (!made) {
      log::error(kLogTarget, fmt::format("couldn't back up the index: {}", made.error().message()));
      return;
    }
    json::OrderedJson answer;
    answer["backup"] = made->name;
    print_line(json::dump_compact(answer));
  } else if (command == "relay-status") {
    const std::optional<RelayHandle> handle = state.relay->handle();
    print_line(handle ? json::dump_compact(relay::to_json(relay::relay_status_snapshot(*handle)))
                      : std::string("null"));
  } else if (command == "health") {
    auto rows = state.health();
    if (!rows) {
      log::error(kLogTarget,
                 fmt::format("couldn't build the health report: {}", rows.error().message()));
      return;
    }
    print_line(json::dump_compact(health::to_json(*rows)));
  } else if (command == "pair-code") {
    print_line(json::dump_compact(pair_by_code(state, argument)));
  } else if (command == "withdraw-code") {
    state.withdraw_pairing_code();
    json::OrderedJson answer;
    answer["asked"] = true;
    print_line(json::dump_compact(answer));
  } else if (command == "account-code") {
    auto expires_at = ask_for_account_code(state, argument);
    json::OrderedJson answer = expires_at ? json::OrderedJson(*expires_at) : json::OrderedJson();
    if (!expires_at) {
      answer["error"] = relay::relay_error_text(expires_at.error());
    }
    print_line(json::dump_compact(answer));
  } else if (command == "sign-up") {
    const std::size_t split = argument.find(' ');
    const std::string_view email = argument.substr(0, split);
    const std::string_view code =
        split == std::string_view::npos ? std::string_view() : argument.substr(split + 1);
    auto created = sign_up(state, email, code);
    json::OrderedJson answer = created ? json::OrderedJson(*created) : json::OrderedJson();
    if (!created) {
      answer["error"] = relay::relay_error_text(created.error());
    }
    print_line(json::dump_compact(answer));
  } else if (!command.empty()) {
    log::error(kLogTarget,
               fmt::format("unknown command {:?}; the commands are pair NAME, allow DEVICE_ID, "
                           "backup, relay-status, health, pair-code NAME, withdraw-code, "
                           "account-code EMAIL, sign-up EMAIL CODE, copy-start FOLDER, copy-stop, "
                           "copy-eject, copy-now, copy-view, copy-put-back and quit",
                           std::string(command)));
  }
}

// Reads commands until quit, the end of input or a stop signal.
void command_loop(const ServerState& state, int signals) {
  std::string pending;
  bool input_open = true;
  while (input_open) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log::error(kLogTarget, fmt::format("waiting for commands failed: {}", std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info) {
        log::info(kLogTarget, "stop signal received", {{"signal", strsignal(info.ssi_signo)}});
      }
      return;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      input_open = false;
    } else {
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    // Whole lines; at the end of input, whatever is left counts as one too.
    if (!input_open && !pending.empty() && pending.back() != '\n') {
      pending += '\n';
    }
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line == "quit") {
        return;
      }
      run_command(state, line);
    }
  }
}

// The stop signals as a descriptor to read them from; invalid (and logged) when it can't be made.
// They are blocked before any thread starts, so that every thread inherits the mask and none of
// them is killed by one.
UniqueFd watch_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A reader of the JSON lines that goes away must not end the server in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
  UniqueFd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (!signals.valid()) {
    log::error(kLogTarget,
               fmt::format("couldn't watch for stop signals: {}", std::strerror(errno)));
  }
  return signals;
}

// The test's chunk-body budget, when kTestChunkBudgetVariable sets one, in place of the
// desktop's; an error when its value isn't a positive number. Before anything serves the
// state, since copies made earlier keep the budget they had.
std::expected<void, std::string> apply_test_chunk_budget(ServerState& state) {
  const char* text = std::getenv(kTestChunkBudgetVariable);
  if (text == nullptr) {
    return {};
  }
  const std::string_view value = text;
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
  if (error != std::errc{} || end != value.data() + value.size() || bytes == 0) {
    return std::unexpected(fmt::format("{} takes a positive number of bytes, not {:?}",
                                       kTestChunkBudgetVariable, std::string(value)));
  }
  state.chunk_bodies = BodyBudget::create(bytes);
  return {};
}

// The library of the options (made first with --create), served as the desktop serves it;
// none (logged) when it can't be.
std::unique_ptr<serving::Serving> start(http::Runtime& runtime, const Options& options) {
  CoreResult<layout::LibraryLayout> layout = library_of(options);
  if (!layout) {
    log::error(kLogTarget, fmt::format("couldn't open the library in {}: {}",
                                       path_text(options.library), layout.error().display()));
    return nullptr;
  }
  const std::filesystem::path root = layout->root;
  ServerConfig config = server_config_defaults();
  config.allow_copy_on_library_drive = options.allow_copy_on_library_drive;
  // Unlike the desktop, no variable means no relay: a development server never reaches the
  // built-in one.
  if (std::getenv(std::string(kRelayEnvVar).c_str()) == nullptr) {
    config.relay_endpoint.reset();
  }
  serving::ServingOptions serving_options;
  serving_options.port = options.port;
  serving_options.report = [](http::ReportLevel level, std::string_view message) {
    if (level == http::ReportLevel::Recovered) {
      log::info(kLogTarget, message);
    } else {
      log::warn(kLogTarget, "server trouble", {{"error", message}});
    }
  };
  serving_options.prepare_state = apply_test_chunk_budget;
  serving_options.started = [&root](const serving::Started& started) {
    // Without an Avahi daemon phones can still pair from the payload's address: a warning only.
    if (!started.mdns) {
      log::warn(kLogTarget, "couldn't announce the library on the network",
                {{"error", started.mdns.error()}});
    }
    log::info(kLogTarget, "server started", {{"port", started.port}, {"library", root}});
  };
  auto served = serving::start_serving(runtime, *std::move(layout), std::move(config),
                                       std::move(serving_options));
  if (!served) {
    if (served.error().step == serving::StartFailure::Step::Bind) {
      log::error(kLogTarget, fmt::format("couldn't listen on port {}: {}", options.port,
                                         served.error().message));
    } else {
      log::error(kLogTarget, fmt::format("couldn't serve the library in {}: {}", path_text(root),
                                         served.error().message));
    }
    return nullptr;
  }
  return *std::move(served);
}

// The backups of a library that isn't served, as the desktop lists them: both places, with the
// environment's index-backups folder.
CoreResult<std::vector<index_backup::BackupFile>> backups_of(const layout::LibraryLayout& layout) {
  return index_backup::list_index_backups(
      index_backup::backup_places(layout::metadata_dir(layout.root), layout.library_id,
                                  server_config_defaults().index_backups_dir,
                                  [layout] { return layout::check_library_identity(layout); }));
}

CoreResult<json::OrderedJson> list_backups(const layout::LibraryLayout& layout) {
  json::OrderedJson rows = json::OrderedJson::array();
  for (auto& backup : GX_TRY(backups_of(layout))) {
    rows.push_back(index_backup::to_json(index_backup::backup_view(std::move(backup))));
  }
  return rows;
}

CoreResult<json::OrderedJson> restore(const layout::LibraryLayout& layout, std::string_view name,
                                      index_backup::Location location) {
  const std::vector<index_backup::BackupFile> backups = GX_TRY(backups_of(layout));
  const auto chosen =
      std::find_if(backups.begin(), backups.end(), [&](const index_backup::BackupFile& backup) {
        return backup.name == name && backup.location == location;
      });
  if (chosen == backups.end()) {
    return std::unexpected(
        CoreError::invalid_input(fmt::format("there is no index backup {} in {}", name,
                                             index_backup::to_json(location).get<std::string>())));
  }
  return index_backup::to_json(GX_TRY(store::restore_index_from_backup(layout, *chosen)));
}

// The modes that don't serve: the backup list, or a restore.
int run_offline(const Options& options) {
  CoreResult<layout::LibraryLayout> layout = layout::open_library(options.library);
  if (!layout) {
    log::error(kLogTarget, fmt::format("couldn't open the library in {}: {}",
                                       path_text(options.library), layout.error().display()));
    return 1;
  }
  auto answer = options.list_backups ? list_backups(*layout)
                                     : restore(*layout, *options.restore, *options.location);
  if (!answer) {
    const std::string_view what =
        options.list_backups ? "couldn't list the index backups" : "couldn't restore the index";
    log::error(kLogTarget, fmt::format("{}: {}", what, answer.error().display()));
    return 1;
  }
  print_line(json::dump_compact(*answer));
  return 0;
}

int serve(const Options& options) {
  const UniqueFd signals = watch_stop_signals();
  if (!signals.valid()) {
    return 1;
  }
  http::Runtime runtime(serving::serving_runtime_options());
  std::unique_ptr<serving::Serving> served = start(runtime, options);
  if (!served) {
    return 1;
  }

  json::OrderedJson ready;
  ready["port"] = served->port();
  ready["library_id"] = uuid_text(served->state().library_id);
  print_line(json::dump_compact(ready));

  command_loop(served->state(), signals.get());
  // Requests in flight get the server's grace, then their connections are closed; the workers
  // give up their file at the next piece; upload checks give up hashing at once and are redone
  // at the next start.
  served->stop();
  runtime.stop();
  log::info(kLogTarget, "server stopped");
  return 0;
}

}  // namespace
}  // namespace glimmerbox_core::server::gx_serve

int main(int argc, char** argv) {
  using namespace glimmerbox_core::server::gx_serve;
  // First of all, before any thread has made an arena of its own: io threads taking turns at the
  // uploads each kept the blocks freed into their own arena, and the cap roughly halves the peak.
  glimmerbox_core::platform::cap_malloc_arenas();
  // Before any thread starts, so that every one of them has the raised limit.
  if (auto raised = glimmerbox_core::platform::raise_descriptor_limit(); !raised) {
    glimmerbox_core::log::warn(kLogTarget, "couldn't raise the limit on open files",
                               {{"error", raised.error().error.message()}});
  }
  // Once, on the main thread, before any thread decodes a picture.
  if (auto started = glimmerbox_core::server::pc_media::start_media_libraries(argv[0]); !started) {
    glimmerbox_core::log::warn(kLogTarget, "couldn't start the image library",
                               {{"error", started.error()}});
  }
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    return 2;
  }
  if (options->list_backups || options->restore) {
    return run_offline(*options);
  }
  return serve(*options);
}
