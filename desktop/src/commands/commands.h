#pragma once
// The window's commands: the table of the 50 names the page may invoke, the reading of their
// JSON arguments, the responder that carries a call's one answer back, and the dispatcher that
// runs a command inline or starts it as a task on the window side's runtime.
//
// A call is answered exactly once: by an inline command before the dispatcher returns, by an
// asynchronous command's task when it ends, or, for a name that isn't in the table, by the
// bridge core (invoke_command) with the shell's not-found text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/index_backup.h"
#include "core/src/json.h"
#include "desktop/src/bridge.h"

namespace glimmerbox_core::server::http {
class Runtime;
}

namespace glimmerbox_desktop::host {
class App;
}

namespace glimmerbox_desktop::commands {

inline constexpr std::string_view kLogTarget = "glimmerbox_desktop";

// The shell's texts for a call it can't hand to a command body.
inline constexpr std::string_view kCommandNotFound = "Command {} not found";
// key, command, reason
inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
// command, key
inline constexpr std::string_view kMissingKey = "command {} missing required key {}";
inline constexpr std::string_view kBadLocation =
    R"(invalid value: {}, expected "library" or "this_pc")";
// The text of an asynchronous command whose blocking step threw, with the exception's text.
inline constexpr std::string_view kWorkStopped = "the command's work stopped unexpectedly: {}";
// What a responder answers when it is dropped without an answer, so that no page waits for ever.
inline constexpr std::string_view kNoAnswer = "the command gave no answer";

// The names' lengths: anything outside is unknown without looking at its bytes.
inline constexpr std::size_t kShortestName = 5;
inline constexpr std::size_t kLongestName = 26;

enum class ArgKind {
  text,
  optional_text,
  text_list,
  boolean,
  unsigned_int,
  signed_int,
  location,
  // An unsigned integer that may be left out or null.
  optional_unsigned,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// How a command runs: inline on the calling thread; as a task whose blocking step is short (a
// store read, a small write) and runs on the runtime's blocking pool; or as a task whose step can
// take long (a copy of a large file, a folder dialog awaiting the user, a backup, a restore, a
// network round trip), which runs on the runtime's file-work pool, so that however many of those
// run, `status`, `timeline` and the media requests never queue behind them.
enum class Runs { inline_, async, long_ };

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::span<const ArgSpec> args;
};

inline constexpr std::size_t kCommandCount = 50;

// The table, in its fixed order; a command's index here is its id.
[[nodiscard]] std::span<const CommandSpec, kCommandCount> command_table();

// The command with exactly this name (bytes, case and length); none for any other. Allocates
// nothing.
[[nodiscard]] std::optional<std::size_t> find_command(std::string_view name);

using ArgValue =
    std::variant<std::string, std::optional<std::string>, std::vector<std::string>, bool,
                 std::uint64_t, std::int64_t, glimmerbox_core::index_backup::Location,
                 std::optional<std::uint64_t>>;

// A command's arguments, read in table order.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}

  [[nodiscard]] const std::string& text(std::size_t i) const;
  [[nodiscard]] const std::optional<std::string>& optional_text(std::size_t i) const;
  [[nodiscard]] const std::vector<std::string>& text_list(std::size_t i) const;
  [[nodiscard]] bool boolean(std::size_t i) const;
  [[nodiscard]] std::uint64_t unsigned_int(std::size_t i) const;
  [[nodiscard]] std::int64_t signed_int(std::size_t i) const;
  [[nodiscard]] std::optional<std::uint64_t> optional_unsigned(std::size_t i) const;
  [[nodiscard]] glimmerbox_core::index_backup::Location location(std::size_t i) const;
  [[nodiscard]] std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// Reads the command's arguments from the call's object (anything that isn't an object counts as
// an empty one), each by its exact key, in table order; the first one missing or of the wrong
// kind gives the whole invalid-argument text. Keys the command doesn't know are ignored.
[[nodiscard]] std::expected<Args, std::string> read_arguments(
    const CommandSpec& command, const glimmerbox_core::json::Json& args);

// A command's result: the JSON text of its answer (the literal null for none), or the display
// text of its failure.
using Outcome = std::expected<std::string, std::string>;

// The JSON text of a record.
template <typename Record>
[[nodiscard]] std::string json_text(const Record& record);
[[nodiscard]] std::string json_text(const glimmerbox_core::json::OrderedJson& value);
[[nodiscard]] inline Outcome null_answer() {
  return std::string("null");
}

// Takes a call's one answer, from any thread. A second answer is a programmer's error. Dropped
// without an answer, it answers kNoAnswer.
class Responder {
 public:
  // ok: the JSON text of the answer; not ok: the failure's display text.
  using Sink = std::function<void(bool ok, std::string text)>;

  explicit Responder(Sink sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void succeed(std::string json_text);
  void fail(std::string text);
  void answer(Outcome outcome);

 private:
  Sink sink_;
};

// What an asynchronous command does on its task once its arguments are read: answer at once
// (no blocking work), or run one blocking step on the window runtime's pool and answer its
// result. The task runs on an io thread, so it never touches a file or the store itself.
using BlockingStep = std::function<Outcome()>;
using Step = std::variant<Outcome, BlockingStep>;

// What a command body gets: the application handle, its own index in the table and the call's
// arguments.
struct Call {
  // Never null in the program; the dispatcher's own tests run bodies without a handle.
  host::App* app;
  std::size_t command;
  Args args;
};

// An inline body answers on the calling thread; an asynchronous one gives its step.
using InlineBody = Outcome (*)(Call& call);
using AsyncBody = Step (*)(Call& call);
struct Body {
  InlineBody run_inline = nullptr;
  AsyncBody start = nullptr;
  // For a blocking step that threw: "{}" takes the exception's text. kWorkStopped unless given.
  std::string_view stopped_text = kWorkStopped;
};

// The bodies in table order.
[[nodiscard]] std::span<const Body, kCommandCount> command_bodies();

// Runs the named command: an inline one to its answer before returning, an asynchronous one
// started on `runtime` (its arguments read there, so their error arrives after this returns).
// True when the name is a command and the responder was taken; false, the responder untouched,
// for any other name.
[[nodiscard]] bool dispatch_on(glimmerbox_core::server::http::Runtime& runtime, host::App* app,
                               std::span<const Body, kCommandCount> bodies, std::string_view name,
                               const glimmerbox_core::json::Json* args, Responder& responder);

// dispatch_on with the program's bodies on the application's window runtime.
[[nodiscard]] bool dispatch_command(host::App& app, std::string_view name,
                                    const glimmerbox_core::json::Json* args, Responder& responder);

// dispatch_on, answering the shell's "Command {} not found" for a name that isn't a command.
void invoke_on(glimmerbox_core::server::http::Runtime& runtime, host::App* app,
               std::span<const Body, kCommandCount> bodies, std::string_view name,
               const glimmerbox_core::json::Json* args, Responder responder);

// The bridge's one entry: dispatch_command, and the shell's "Command {} not found" for a name
// that isn't a command. Absent arguments are an empty object.
void invoke_command(host::App& app, std::string_view name, const glimmerbox_core::json::Json* args,
                    Responder responder);

// invoke_command for a call from the window's page, answered through the page's bridge.
void invoke_from_page(host::App& app, std::string name,
                      std::optional<glimmerbox_core::json::Json> args, bridge::Responder responder);

template <typename Record>
std::string json_text(const Record& record) {
  return json_text(glimmerbox_core::json::OrderedJson(to_json(record)));
}

}  // namespace glimmerbox_desktop::commands
