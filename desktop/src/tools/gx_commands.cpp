// gx-commands: the desktop program without its window, for the front end's browser tests. It
// runs the host's start-up on the environment's settings and per-user folders (the library of
// GLIMMERBOX_LIBRARY or the saved one, the drive watch, AppState) and answers the window's
// commands and media over standard input and output; no window, tray, updater, single-instance
// claim or start-at-login entry, and GTK is never initialised, so it needs no display.
//
//   gx-commands [--port N]      N: the phone port; 0 picks a free one
//
// One JSON request per line on standard input; one answer per request on standard output,
// tagged with the request's id, in the order the answers complete:
//
//   {"id", "command", "args"}          -> {"id", "ok": answer} or {"id", "error": text}
//   {"id", "media": path, "range"}     -> {"id", "status", "headers": [[name, value]...],
//                                          "length": n}, then exactly n bytes
//   {"id", "dialog": folder or null}   -> {"id", "ok": null}; queues the next folder dialog's
//                                          answer (an empty queue answers "cancelled")
//   {"id", "phone_pair": {"name"}}     -> {"id", "ok": device id}: a simulated phone pairs with
//                                          the pending QR offer over this tool's phone port
//
// The end of input stops it as "Quit" does: the served library is cleared and every thread
// joined, and it exits 0.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/json.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/pc_media/pc_media.h"
#include "desktop/src/app.h"
#include "desktop/src/app_state.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/commands/library_commands.h"
#include "desktop/src/main.h"
#include "desktop/src/media.h"
#include "desktop/src/server_host.h"
#include "tests/support/simulated_phone.h"


namespace {

namespace host = glimmerbox_desktop::host;
namespace commands = glimmerbox_desktop::commands;
namespace json = glimmerbox_core::json;
namespace log = glimmerbox_core::log;
namespace server = glimmerbox_core::server;

constexpr std::string_view kLogTarget = "glimmerbox_desktop::gx_commands";
// A development identifier: this is never a release build, and its settings folder is its own.
constexpr std::string_view kToolIdentifier = "com.velmorrow.glimmerbox.desktop.gx-commands";
constexpr std::string_view kNoOffer = "no pairing offer is shown";

// Writes whole answers, one at a time, from any thread.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // A head line followed by exactly the body's bytes.
  void with_body(const std::string& head, std::string_view body) {
    std::lock_guard lock(mutex_);
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fputc('\n', stdout);
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The requests not yet answered, so that the end of input waits for every answer.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// The folder dialog's answers, queued by the tests; a pick with none queued counts as cancelled.
class DialogQueue {
 public:
  void push(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  commands::FolderChoice pick(std::string_view title) {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) {
      log::info(kLogTarget, "the folder dialog had no answer queued: cancelled",
                {{"title", title}});
      return std::nullopt;
    }
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> answers_;
};

struct MediaReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

MediaReply answer_media(host::App& app, const std::string& path,
                        const std::optional<std::string>& range) {
  namespace media = glimmerbox_desktop::media;
  media::MediaAnswer answer = media::window_protocol(app, media::MediaRequest{path, range});
  MediaReply reply{answer.status, {}, {}};
  for (auto& [name, value] : answer.headers)
    reply.headers.emplace_back(name, value);
  if (const auto* bytes = std::get_if<std::string>(&answer.body)) {
    reply.body = *bytes;
    return reply;
  }
  // A whole file is read to its end here: the tests' files are small.
  const auto& file = std::get<media::FileBody>(answer.body);
  reply.body.resize(file.length);
  std::uint64_t offset = 0;
  while (offset < file.length) {
    auto piece = media::read_body_piece(
        file, offset, std::span<char>(reply.body.data() + offset, file.length - offset));
    if (!piece || *piece == 0) {
      return MediaReply{503,
                        {{"Content-Type", "text/plain; charset=utf-8"}},
                        piece ? std::string("the file ended early") : piece.error()};
    }
    offset += *piece;
  }
  return reply;
}

class Tool {
 public:
  Tool(host::App& app, std::uint16_t port) : app_(app), port_(port) {}

  [[nodiscard]] host::ServerStart server_start() const {
    const std::uint16_t port = port_;
    return [port](const std::filesystem::path& folder, bool create) {
      host::ServerHostOptions options;
      options.port = port;
      return host::start_server(folder, create, options);
    };
  }

  // The host's start-up without its window, as the main loop's first piece of work.
  void start() {
    app_.state().manage(std::make_shared<commands::CommandServerStart>(
        commands::CommandServerStart{server_start()}));
    app_.state().manage(std::make_shared<commands::FolderDialog>(commands::FolderDialog{
        [dialogs = dialogs_](std::string_view title) { return dialogs->pick(title); }}));
    host::setup_library(app_, server_start());
    drive_watch_ = std::thread([this] { watch_drive(); });
    reader_ = std::thread([this] { read_requests(); });
  }

  // After the main loop ended: the served library stopped as "Quit" stops it, every thread
  // joined.
  void stop() {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_changed_.notify_all();
    if (drive_watch_.joinable())
      drive_watch_.join();
    if (reader_.joinable())
      reader_.join();
    host::on_run_event(app_, host::RunEvent::Exit);
    std::lock_guard lock(workers_mutex_);
    for (std::thread& worker : workers_)
      worker.join();
  }

 private:
  void watch_drive() {
    const host::ServerStart start = server_start();
    std::unique_lock lock(stop_mutex_);
    while (!stop_changed_.wait_for(lock, host::kDriveWatchPeriod, [&] { return stopping_; })) {
      lock.unlock();
      try {
        host::drive_watch_step(app_, start);
      } catch (const std::exception& error) {
        log::error(kLogTarget, "the drive watch failed", {{"error", error.what()}});
      }
      lock.lock();
    }
  }

  void read_requests() {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty())
        continue;
      outstanding_.add();
      handle(line);
    }
    outstanding_.wait_all();
    app_.exit(EXIT_SUCCESS);
  }

  void spawn(std::function<void()> job) {
    std::lock_guard lock(workers_mutex_);
    workers_.emplace_back(std::move(job));
  }

  void answer(const json::Json& id, std::string_view key, const std::string& json_text) {
    out_.line(fmt::format(R"({{"id":{},"{}":{}}})", json::dump_compact(id), key, json_text));
    outstanding_.done();
  }
  void fail(const json::Json& id, std::string_view text) {
    answer(id, "error", json::dump_compact(json::Json(std::string(text))));
  }

  void handle(const std::string& line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) {
      fail(nullptr, "not a request: " + (parsed ? std::string("not an object") : parsed.error()));
      return;
    }
    const json::Json request = *std::move(parsed);
    const json::Json id = request.contains("id") ? request["id"] : json::Json();
    if (request.contains("command") && request["command"].is_string()) {
      call(id, request["command"].get<std::string>(),
           request.contains("args") ? request["args"] : json::Json());
    } else if (request.contains("media") && request["media"].is_string()) {
      std::optional<std::string> range;
      if (request.contains("range") && request["range"].is_string())
        range = request["range"].get<std::string>();
      spawn([this, id, path = request["media"].get<std::string>(), range] {
        media(id, path, range);
      });
    } else if (request.contains("dialog")) {
      const json::Json& folder = request["dialog"];
      if (!folder.is_null() && !folder.is_string()) {
        fail(id, "a dialog's answer is a folder or null");
        return;
      }
      dialogs_->push(folder.is_null()
                         ? std::nullopt
                         : std::optional<std::filesystem::path>(folder.get<std::string>()));
      answer(id, "ok", "null");
    } else if (request.contains("phone_pair") && request["phone_pair"].is_object()) {
      const json::Json& phone = request["phone_pair"];
      std::string name = phone.contains("name") && phone["name"].is_string()
                             ? phone["name"].get<std::string>()
                             : std::string("Test phone");
      spawn([this, id, name = std::move(name)] { pair_phone(id, name); });
    } else {
      fail(id, "not a request: it needs a command, media, dialog or phone_pair");
    }
  }

  // Through the bridge's own entry, on the main loop as the window's calls arrive.
  void call(const json::Json& id, std::string name, json::Json args) {
    app_.run_on_main_thread([this, id, name = std::move(name), args = std::move(args)] {
      commands::invoke_command(app_, name, args.is_null() ? nullptr : &args,
                               commands::Responder([this, id](bool ok, std::string text) {
                                 if (ok) {
                                   answer(id, "ok", text.empty() ? std::string("null") : text);
                                 } else {
                                   fail(id, text);
                                 }
                               }));
    });
  }

  void media(const json::Json& id, const std::string& path,
             const std::optional<std::string>& range) {
    const MediaReply reply = answer_media(app_, path, range);
    json::Json headers = json::Json::array();
    for (const auto& [name, value] : reply.headers)
      headers.push_back(json::Json::array({name, value}));
    const json::Json head = {
        {"id", id}, {"status", reply.status}, {"headers", headers}, {"length", reply.body.size()}};
    out_.with_body(json::dump_compact(head), reply.body);
    outstanding_.done();
  }

  void pair_phone(const json::Json& id, const std::string& name) {
    auto paired = [&]() -> std::expected<std::string, std::string> {
      const auto state = host::app_state(app_);
      if (!state)
        return std::unexpected(std::string(kNoOffer));
      std::optional<host::PendingPairing> offer;
      {
        std::lock_guard lock(state->pending_pairing_mutex);
        offer = state->pending_pairing;
      }
      if (!offer || offer->by_code)
        return std::unexpected(std::string(kNoOffer));
      auto served = host::served_library(*state);
      if (!served)
        return std::unexpected(served.error());
      const std::string payload = server::pairing_qr_text(
          served->library_id, served->public_key_hex(), offer->token,
          {fmt::format("127.0.0.1:{}", served->listening_port->load())}, std::nullopt);
      glimmerbox_test::SimulatedPhone phone;
      glimmerbox_test::PairOptions options;
      options.name = name;
      auto answer = phone.pair(payload, options);
      if (!answer)
        return std::unexpected(answer.error());
      if (!answer->reply)
        return std::unexpected(answer->error
                                   ? answer->error->message
                                   : fmt::format("pairing answered {}", answer->http.status));
      return answer->reply->device_id;
    }();
    if (paired) {
      answer(id, "ok", json::dump_compact(json::Json(*paired)));
    } else {
      fail(id, paired.error());
    }
  }

  host::App& app_;
  const std::uint16_t port_;
  Output out_;
  Outstanding outstanding_;
  std::shared_ptr<DialogQueue> dialogs_ = std::make_shared<DialogQueue>();
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread drive_watch_;
  std::thread reader_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

std::optional<std::uint16_t> port_argument(int argc, char** argv) {
  std::uint16_t port = host::kServerPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--port" || i + 1 >= argc)
      return std::nullopt;
    const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
    if (value > 65535)
      return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = port_argument(argc, argv);
  if (!port) {
    std::fputs("usage: gx-commands [--port N]\n", stderr);
    return 2;
  }
  // The log goes to its file, else to standard error: standard output carries only answers.
  const std::filesystem::path logs = glimmerbox_core::platform::logs_dir();
  std::error_code ignored;
  std::filesystem::create_directories(logs, ignored);
  if (auto installed = log::install_file_writer(logs / "desktop.log"); !installed) {
    log::warn(kLogTarget, "couldn't open the log file", {{"error", installed.error().display()}});
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (auto started = server::pc_media::start_media_libraries(argv[0]); !started) {
    log::warn(kLogTarget, "couldn't start the image library", {{"error", started.error()}});
  }
  host::App app(host::generate_context(kToolIdentifier),
                std::vector<std::string>(argv, argv + argc));
  Tool tool(app, *port);
  const int code = app.run([&tool] { tool.start(); });
  tool.stop();
  return code;
}
