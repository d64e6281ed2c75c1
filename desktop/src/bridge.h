#pragma once
// The command bridge between the window's page and the program. A user script puts
// window.glimmerbox = {invoke(command, args)} on the page; invoke posts {command, args} (args
// left out when absent) to a script message handler with reply and returns a promise that
// resolves with the answer read from its JSON text, or rejects with the failure's text as a
// plain string. The program side hands each command to an invoker with a Responder, which
// answers once, from any thread; the answer reaches WebKit on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace glimmerbox_desktop::bridge {

// The script message handler's name: window.webkit.messageHandlers.glimmerbox.
inline constexpr std::string_view kHandlerName = "glimmerbox";
// A message that isn't {command: <text>, ...}; it never reaches the invoker.
inline constexpr std::string_view kNotACommand = "not a command";
// A responder dropped without an answer, so that no promise waits for ever.
inline constexpr std::string_view kNoAnswer = "the command gave no answer";

class Responder {
 public:
  struct Reply;
  explicit Responder(std::shared_ptr<Reply> reply);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Answers kNoAnswer when nothing was answered.
  ~Responder();

  // The answer's JSON text; empty text is null. Any thread; only the first answer counts.
  void succeed(std::string json_text);
  // The failure's text, as the window shows it. Any thread; only the first answer counts.
  void fail(std::string text);

 private:
  std::shared_ptr<Reply> reply_;
};

// The command's name, its arguments (none when the page gave none) and the responder.
using CommandInvoker =
    std::function<void(std::string name, std::optional<nlohmann::json> args, Responder)>;

// Adds the page's user script and the message handler to the view's content manager. Main
// thread; the invoker is called there and lives as long as the manager.
void install_bridge(WebKitUserContentManager* manager, CommandInvoker invoker);

}  // namespace glimmerbox_desktop::bridge
