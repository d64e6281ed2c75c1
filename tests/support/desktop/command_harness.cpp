/*
 * Drives window commands against an App and an AppState of the harness's own, with a CallSlot for
 * each call made. dispatch and invoke both put the slot in calls_ before the command runs and give
 * the command a Responder that writes to that slot, from whichever thread it answers on. dispatch
 * returns at once, while invoke blocks on the slot. The destructor then goes through calls_ and
 * checks that each call was answered exactly once. mutex_ guards calls_, each slot has a lock of
 * its own, and the library is read or replaced under the state's library_mutex.
 */
#include "tests/support/desktop/command_harness.h"

#include <gtest/gtest.h>

#include "core/src/json.h"
#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/library_commands.h"
#include "desktop/src/server_host.h"

namespace glimmerbox_test {

namespace host = glimmerbox_desktop::host;
namespace commands = glimmerbox_desktop::commands;
namespace json = glimmerbox_core::json;

namespace {
constexpr auto kAnswerDeadline = std::chrono::seconds(60);
}

// Answers are appended, not overwritten, so that a second one still shows in the count the
// destructor checks.
void CallSlot::add(bool ok, std::string text) {
  std::lock_guard lock(mutex_);
  answers_.push_back({ok, std::move(text)});
  changed_.notify_all();
}

std::size_t CallSlot::count() {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

// The condition is tested before sleeping, so an answer that came before the call is returned at
// once. The answer stays in the slot for later readers. After the deadline the test is marked
// failed and the caller gets ok false with an empty text.
CommandAnswer CallSlot::wait() {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, kAnswerDeadline, [&] { return !answers_.empty(); })) {
    ADD_FAILURE() << "no answer came";
    return {};
  }
  return answers_.front();
}

std::vector<CommandAnswer> CallSlot::answers() {
  std::lock_guard lock(mutex_);
  return answers_;
}

CommandHarness::CommandHarness(std::string_view identifier) {
  // Set before the app is made, so that nothing started from it sees another value. env_ and dirs_
  // are declared before app_ and so are destroyed after it.
  env_.set("GLIMMERBOX_RELAY", "off");
  app_ =
      std::make_unique<host::App>(host::generate_context(identifier), std::vector<std::string>{});
  state_ = std::make_shared<host::AppState>(host::settings_folder(*app_), host::NoLibrary{},
                                            std::nullopt, true);
  EXPECT_TRUE(app_->state().manage(state_));
  // Port 0 lets the system pick a free port, so tests running side by side don't fight over one.
  app_->state().manage(std::make_shared<commands::CommandServerStart>(
      commands::CommandServerStart{[](const std::filesystem::path& folder, bool create) {
        host::ServerHostOptions options;
        options.port = 0;
        return host::start_server(folder, create, options);
      }}));
  dialog_ = std::make_shared<commands::ScriptedFolderDialog>();
  commands::use_scripted_dialog(*app_, dialog_);
}

CommandHarness::~CommandHarness() {
  // A held dialog would keep a pool thread, and the runtime's stop, waiting.
  dialog_->release();
  // Nothing waits here: a test that used dispatch has to wait on the slot itself before the
  // harness goes, or a slow command is reported as having answered 0 times.
  std::lock_guard lock(mutex_);
  for (auto& [name, slot] : calls_) {
    const auto answers = slot->answers();
    EXPECT_EQ(answers.size(), 1u) << "call of " << name << " answered " << answers.size()
                                  << " times";
    // A kNoAnswer text still counts as one answer and passes the check above, so it is looked for
    // separately.
    for (const auto& answer : answers) {
      EXPECT_NE(answer.text, commands::kNoAnswer) << "call of " << name << " was dropped";
    }
  }
}

CommandHarness::Started CommandHarness::dispatch(std::string_view name, const char* args_json) {
  auto slot = std::make_shared<CallSlot>();
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::string(name), slot);
  }
  std::optional<json::Json> args;
  if (args_json != nullptr) {
    // Text that doesn't parse fails the test, but the call still goes on with a default Json
    // value. Absent arguments stay a null pointer, which is a different case.
    auto parsed = json::parse(args_json);
    EXPECT_TRUE(parsed) << args_json;
    args = parsed ? *parsed : json::Json();
  }
  // The lambda holds its own share of the slot, so a late answer has somewhere to go even after
  // the caller has dropped Started.
  commands::Responder responder(
      [slot](bool ok, std::string text) { slot->add(ok, std::move(text)); });
  const bool handled = commands::dispatch_command(*app_, name, args ? &*args : nullptr, responder);
  // A command that wasn't handled gets its one answer here. Without it the destructor would count
  // 0 answers for the call.
  if (!handled) {
    responder.fail("released");
  }
  return {handled, slot};
}

// Blocks the calling thread, so a command that needs this same thread to make progress can't be
// called this way; use dispatch for it.
CommandAnswer CommandHarness::invoke(std::string_view name, const char* args_json) {
  auto slot = std::make_shared<CallSlot>();
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::string(name), slot);
  }
  std::optional<json::Json> args;
  if (args_json != nullptr) {
    auto parsed = json::parse(args_json);
    EXPECT_TRUE(parsed) << args_json;
    args = parsed ? *parsed : json::Json();
  }
  commands::invoke_command(
      *app_, name, args ? &*args : nullptr,
      commands::Responder([slot](bool ok, std::string text) { slot->add(ok, std::move(text)); }));
  return slot->wait();
}

void CommandHarness::serve(const std::filesystem::path& folder) {
  const auto switched =
      host::switch_library(*app_, folder, false, commands::command_server_start(*app_));
  // ASSERT_TRUE leaves just this function. The test goes on after a failed serve unless it checks
  // for the failure itself.
  ASSERT_TRUE(switched) << switched.error();
}

host::ServerHandleInfo CommandHarness::served_info() {
  std::lock_guard lock(state_->library_mutex);
  return std::get<host::Running>(state_->library).handle.info();
}

std::optional<glimmerbox_core::server::StoreGuard> CommandHarness::hold_store_lock() {
  std::optional<glimmerbox_core::server::ServerState> served;
  {
    // The server state is copied out under library_mutex and the mutex is let go before
    // lock_store, so that the store lock is neither taken nor held with library_mutex locked.
    std::lock_guard lock(state_->library_mutex);
    if (const auto* running = std::get_if<host::Running>(&state_->library)) {
      served = running->handle.info().state;
    }
  }
  EXPECT_TRUE(served) << "no library is served";
  if (!served) {
    return std::nullopt;
  }
  auto guard = glimmerbox_core::server::lock_store(*served);
  EXPECT_TRUE(guard) << (guard ? std::string() : guard.error().message());
  if (!guard) {
    return std::nullopt;
  }
  return *std::move(guard);
}

void CommandHarness::set_library(host::LibraryState library) {
  std::lock_guard lock(state_->library_mutex);
  state_->library = std::move(library);
}

}  // namespace glimmerbox_test
