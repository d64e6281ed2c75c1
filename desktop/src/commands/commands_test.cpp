#include "desktop/src/commands/commands.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/src/server/http/runtime.h"
#include "desktop/src/commands/bodies.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace json = glimmerbox_core::json;
namespace http = glimmerbox_core::server::http;

// A generous bound for an answer that should come: a test that waits this long has failed.
constexpr auto kAnswerDeadline = std::chrono::seconds(30);

// One call's answers, as a responder gives them from any thread.
class AnswerBox {
 public:
  // The sink keeps a pointer to this box, so the box must outlive the responder and stay where it
  // is until the answer has come.
  Responder responder() {
    return Responder([this](bool ok, std::string text) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(text)});
      // Notified while the lock is still held: a waiter can't return from wait(), and its caller
      // can't destroy the box, until this call has finished with the condition variable.
      changed_.notify_all();
    });
  }
  // Looks without waiting, for tests that check that an answer has already come or has not come
  // yet.
  [[nodiscard]] std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // The one answer, once it came.
  std::pair<bool, std::string> wait() {
    // The predicate is tested before the first sleep, so an answer given before wait() was called
    // is found at once and no notification is missed.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kAnswerDeadline, [&] { return !answers_.empty(); }))
        << "no answer came";
    // Catches a second answer that came before this point, and fails too when the wait ran out.
    // One that arrives after this look goes unseen.
    EXPECT_EQ(answers_.size(), 1u);
    // On a timeout there is no front element to read, so the caller gets {false, ""} and the test
    // goes on with its failure recorded.
    return answers_.empty() ? std::pair<bool, std::string>{} : answers_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<bool, std::string>> answers_;
};

// Bodies that count their runs and answer their arguments back, so that a test sees what reached
// a body and whether one ran at all.
std::atomic<int> g_runs{0};

// Walks the command's argument specs and appends each value to a JSON array, so the answer shows
// the table's order and not the call's: timeline with since 0 and limit 2000 gives [0,2000]. The
// accessor must fit the spec's kind, because each index holds the one variant alternative that was
// read for it. A command without arguments answers [].
Outcome echo(Call& call) {
  ++g_runs;
  json::OrderedJson out = json::OrderedJson::array();
  const auto& spec = command_table()[call.command];
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    switch (spec.args[i].kind) {
      case ArgKind::text:
        out.push_back(call.args.text(i));
        break;
      case ArgKind::optional_text:
        if (call.args.optional_text(i)) {
          out.push_back(*call.args.optional_text(i));
        } else {
          // An optional that holds nothing still takes its place as null, so the later values keep
          // their positions in the array.
          out.push_back(nullptr);
        }
        break;
      case ArgKind::text_list:
        out.push_back(call.args.text_list(i));
        break;
      case ArgKind::boolean:
        out.push_back(call.args.boolean(i));
        break;
      case ArgKind::unsigned_int:
        out.push_back(call.args.unsigned_int(i));
        break;
      case ArgKind::signed_int:
        out.push_back(call.args.signed_int(i));
        break;
      case ArgKind::location:
        out.push_back(glimmerbox_core::index_backup::to_json(call.args.location(i)));
        break;
      case ArgKind::optional_unsigned:
        if (call.args.optional_unsigned(i)) {
          out.push_back(*call.args.optional_unsigned(i));
        } else {
          // As for an absent text: timeline with only since 0 answers [0,null], not [0].
          out.push_back(nullptr);
        }
        break;
    }
  }
  return json_text(out);
}

// The echo is made here, while the arguments in the call are at hand. The step captures only the
// finished outcome by value, so it can run on a pool thread after the call is gone.
Step echo_step(Call& call) {
  Outcome outcome = echo(call);
  return BlockingStep([outcome] { return outcome; });
}

// Gives each command the one body pointer its Runs value asks for and leaves the other null. An
// async and a long command both get a start function; which pool the step runs on is decided by
// the table, not by the body.
std::array<Body, kCommandCount> echo_bodies() {
  std::array<Body, kCommandCount> bodies;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (command_table()[i].runs == Runs::inline_) {
      bodies[i].run_inline = echo;
    } else {
      bodies[i].start = echo_step;
    }
  }
  return bodies;
}

// Gives each test its own runtime and its own copy of the echo bodies, so a body replaced in one
// test doesn't reach the next. The run counter is global and has to be reset in SetUp.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { g_runs = 0; }

  // Sends a call through invoke_on and blocks until its answer is in. The application handle is
  // null, which works because none of the test bodies reads it. The box lives on this frame, so
  // the answer has to arrive before the frame ends.
  std::pair<bool, std::string> invoke(std::string_view name, const json::Json* args) {
    AnswerBox box;
    invoke_on(runtime_, nullptr, bodies_, name, args, box.responder());
    return box.wait();
  }
  // Takes the arguments as JSON text, which must parse, as the result is dereferenced unchecked. A
  // nullptr picks the pointer overload and means absent arguments, while the text "null" comes
  // here and means a JSON null. The parsed value lives until the answer has come, as an
  // asynchronous call reads its arguments after the dispatcher returns.
  std::pair<bool, std::string> invoke(std::string_view name, std::string_view args_text) {
    const json::Json args = *json::parse(args_text);
    return invoke(name, &args);
  }

  // The sizes matter to the tests: with one io thread, a single blocked handler holds up every
  // task, and three pool threads in all are fewer than the six long steps that one test starts.
  http::Runtime runtime_{{.io_threads = 1,
                          .blocking_threads = 2,
                          .file_work_threads = 1,
                          .thread_name = "gx-test-rt"}};
  std::array<Body, kCommandCount> bodies_ = echo_bodies();
};

TEST(CommandTable, HasTheFiftyNamesOnceEachAndSixInlineCommands) {
  std::set<std::string_view> names;
  std::size_t inline_count = 0;
  for (const CommandSpec& command : command_table()) {
    names.insert(command.name);
    inline_count += command.runs == Runs::inline_ ? 1 : 0;
    EXPECT_GE(command.name.size(), kShortestName);
    EXPECT_LE(command.name.size(), kLongestName);
    // The pointer difference is the entry's index, so this ties lookup to table position. Two
    // entries sharing a name would fail here, since one lookup can't return both indexes.
    EXPECT_EQ(find_command(command.name), &command - command_table().data()) << command.name;
  }
  EXPECT_EQ(names.size(), kCommandCount);
  // open_folder is started as a task so that the window's thread never waits on a library lock.
  EXPECT_EQ(inline_count, 6u);
  EXPECT_EQ(command_table()[*find_command("open_folder")].runs, Runs::async);
  // These two names sit exactly on the length bounds, 5 and 26, so a bound drawn too tight would
  // make one of them unknown.
  EXPECT_EQ(command_table()[*find_command("retry")].name.size(), 5u);
  EXPECT_EQ(command_table()[*find_command("open_extra_copy_as_library")].name.size(), 26u);
}

TEST(CommandTable, NamesThatAreNotExactlyACommandAreUnknown) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes: as a plain C string "status\0" would end at the zero and
  // be found as status. The others probe the edges: "retr" has 4 bytes, one under the shortest
  // name, the name ending in z has the full 26 and differs only in its last byte, and the one with
  // a trailing underscore has 27.
  for (const std::string_view name :
       {"Status"sv, "status "sv, " status"sv, ""sv, "stat"sv, "stat\0us"sv, "status\0"sv,
        "open_extra_copy_as_librarz"sv, "open_extra_copy_as_library_"sv, "retr"sv, "RETRY"sv}) {
    EXPECT_EQ(find_command(name), std::nullopt) << name;
  }
}

TEST_F(Dispatch, UnknownNamesAreAnsweredByTheBridgeWithTheResponderUntouchedByTheDispatcher) {
  using namespace std::string_view_literals;
  // Here "sta\0us" has the same six bytes in length as status and differs in one of them, so
  // neither a length check nor a comparison that stops at a zero byte would tell it apart
  // correctly.
  for (const std::string_view name :
       {"Status"sv, "status "sv, " status"sv, ""sv, "stat"sv, "sta\0us"sv,
        "open_extra_copy_as_librarx"sv, "open_extra_copy_as_library1"sv}) {
    bool called = false;
    Responder responder([&](bool, std::string) { called = true; });
    EXPECT_FALSE(dispatch_on(runtime_, nullptr, bodies_, name, nullptr, responder));
    EXPECT_FALSE(called) << name;
    // A refused responder still belongs to the caller, who must use it up; dropped as it is, it
    // would answer kNoAnswer from its destructor.
    responder.fail("released");
    EXPECT_EQ(invoke(name, nullptr),
              std::make_pair(false, fmt::format("Command {} not found", name)));
  }
  EXPECT_EQ(g_runs, 0);
}

TEST_F(Dispatch, AnInlineCommandAnswersBeforeTheDispatcherReturns) {
  AnswerBox box;
  Responder responder = box.responder();
  const json::Json args = {{"on", true}};
  EXPECT_TRUE(dispatch_on(runtime_, nullptr, bodies_, "set_auto_update", &args, responder));
  // Counted without waiting: the answer must be there already, given on this thread inside
  // dispatch_on.
  EXPECT_EQ(box.count(), 1u);
  EXPECT_EQ(box.wait(), std::make_pair(true, std::string("[true]")));
}

TEST_F(Dispatch, AnAsyncCommandAndItsArgumentErrorAnswerOnlyAfterTheDispatcherReturned) {
  // The first arguments are good and the second have the wrong kind, so both a result and an
  // argument error are shown to arrive late.
  for (const char* args : {R"({"since": 7})", R"({"since": "x"})"}) {
    // The runtime's one io thread is held, so nothing of the task can run before it is let go.
    std::latch release(1);
    // Posted before the dispatch, so the only io thread is already taken or will take this handler
    // first. Between here and count_down the checks must not leave the test early, or the handler
    // would be left waiting on a latch that is gone.
    boost::asio::post(runtime_.io(), [&] { release.wait(); });
    AnswerBox box;
    Responder responder = box.responder();
    const json::Json parsed = *json::parse(args);
    EXPECT_TRUE(dispatch_on(runtime_, nullptr, bodies_, "timeline", &parsed, responder));
    EXPECT_EQ(box.count(), 0u);
    release.count_down();
    const auto [ok, text] = box.wait();
    // Only the bad arguments contain the letter x, so its absence stands for the expected success:
    // since 7 gives true, since "x" gives false.
    EXPECT_EQ(ok, std::string_view(args).find('x') == std::string_view::npos) << text;
  }
}

// A long step that holds its thread until the test lets every one go (bodies are plain function
// pointers, so what they share is here).
std::latch* g_release = nullptr;
// Counts the held steps that have started; atomic because the steps run on pool threads while the
// test's thread reads it.
std::atomic<int> g_held{0};

// g_release must point at a live latch before a step from here starts, and that latch must outlive
// the last step waiting on it.
Step held_step(Call&) {
  return BlockingStep([] {
    ++g_held;
    g_release->wait();
    return Outcome(std::string("null"));
  });
}

TEST_F(Dispatch, LongStepsHeldBeyondEveryPoolsSizeLeaveStatusAndTheTimelineAnswering) {
  // More long steps than both pools hold threads (a copy for another app, a folder dialog the
  // user leaves open, a backup...), each held until the end.
  std::latch release(1);
  g_release = &release;
  g_held = 0;
  for (const CommandSpec& command : command_table()) {
    if (command.runs == Runs::long_) {
      // The index found by pointer difference is also the body's index. Only the long commands are
      // replaced, so status, timeline and albums keep their echo.
      bodies_[&command - command_table().data()].start = held_step;
    }
  }
  for (const char* name : {"open_elsewhere", "choose_library", "choose_extra_copy", "restore_index",
                           "back_up_index_now"}) {
    // Names the commands that rely on this separation, so that moving one of them to another kind
    // in the table fails here.
    EXPECT_EQ(command_table()[*find_command(name)].runs, Runs::long_) << name;
  }
  // The boxes are held by pointer because each sink keeps its box's address and a box with a mutex
  // can't be moved when the vector grows.
  std::vector<std::unique_ptr<AnswerBox>> held_boxes;
  const json::Json item = {{"assetKey", "k"}, {"n", 0}};
  // Six steps are twice the three pool threads. If long steps shared the blocking pool, two of
  // them would fill it and the status call below would run into its deadline.
  for (int i = 0; i < 6; ++i) {
    held_boxes.push_back(std::make_unique<AnswerBox>());
    invoke_on(runtime_, nullptr, bodies_, "open_elsewhere", &item, held_boxes.back()->responder());
  }
  EXPECT_EQ(invoke("status", nullptr).first, true);
  EXPECT_EQ(invoke("timeline", R"({"since": 0})").first, true);
  EXPECT_EQ(invoke("albums", nullptr).first, true);
  // Still no answers, so the three calls above were served while all six long ones were
  // outstanding.
  for (const auto& box : held_boxes) {
    EXPECT_EQ(box->count(), 0u);
  }
  release.count_down();
  for (const auto& box : held_boxes) {
    EXPECT_EQ(box->wait(), std::make_pair(true, std::string("null")));
  }
  // Every step ran exactly once, including those that had to queue until the latch opened.
  EXPECT_EQ(g_held.load(), 6);
}

TEST_F(Dispatch, AStepThatThrowsAnswersTheStoppedWorkTextOrItsOwn) {
  // Only start is replaced, so the body keeps the default stopped_text.
  bodies_[*find_command("retry")].start = [](Call&) -> Step {
    return BlockingStep([]() -> Outcome { throw std::runtime_error("disk on fire"); });
  };
  // The whole body is replaced, so its own text is used, with "{}" filled by the exception's text.
  bodies_[*find_command("status")] = {
      nullptr,
      [](Call&) -> Step {
        return BlockingStep([]() -> Outcome { throw std::runtime_error("disk on fire"); });
      },
      "status check failed: {}"};
  // Throws from the body itself, before there is a step. The call must still be answered, with the
  // same default text as a step that threw.
  bodies_[*find_command("albums")].start = [](Call&) -> Step { throw std::runtime_error("early"); };
  EXPECT_EQ(
      invoke("retry", nullptr),
      std::make_pair(false, std::string("the command's work stopped unexpectedly: disk on fire")));
  EXPECT_EQ(invoke("status", nullptr),
            std::make_pair(false, std::string("status check failed: disk on fire")));
  EXPECT_EQ(invoke("albums", nullptr),
            std::make_pair(false, std::string("the command's work stopped unexpectedly: early")));
}

TEST_F(Dispatch, ArgumentsThatAreAbsentOrNotAnObjectReadAsAnEmptyObject) {
  // These are JSON texts for a null, an array, a string and an empty object. Each must act like
  // {}: status needs nothing and echoes [], while create_album reports its missing name.
  for (const char* args : {"null", "[1, 2]", "\"x\"", "{}"}) {
    EXPECT_EQ(invoke("status", args), std::make_pair(true, std::string("[]")));
    EXPECT_EQ(invoke("create_album", args),
              std::make_pair(false, std::string("invalid args `name` for command `create_album`: "
                                                "command create_album missing required key name")));
  }
  EXPECT_EQ(invoke("status", nullptr), std::make_pair(true, std::string("[]")));
}

// Every command that takes arguments, each with its first key missing, then a value of the
// wrong kind for each kind; the body never runs.
TEST_F(Dispatch, ArgumentErrorsNameTheFirstBadKeyAndRunNothing) {
  // A null reason stands for the missing-key text, which is built from the command and key in the
  // loop below; a wrong kind or value spells out its own reason.
  struct Case {
    const char* command;
    const char* args;
    const char* reason;
    const char* key;
  };
  // Number kinds follow the JSON form: 3.0 is a floating point and is refused even though it is
  // whole. 9223372036854775808 is one above the largest signed value but is still an integer, so
  // it is an invalid value; 18446744073709551616 no longer fits 64 bits, is read as a floating
  // point and becomes an invalid type. An optional key may be missing but not of the wrong kind.
  // The first bad key in table order wins: set_album_cover with assetKey 5 reports the missing
  // albumId.
  const Case cases[] = {
      {"choose_library", "{}", nullptr, "create"},
      {"choose_library", R"({"create": "yes"})",
       R"(invalid type: string "yes", expected a boolean)", "create"},
      {"open_extra_copy_as_library", "{}", nullptr, "path"},
      {"open_extra_copy_as_library", R"({"path": 5})",
       "invalid type: integer `5`, expected a string", "path"},
      {"restore_index", R"({"location": "library"})", nullptr, "name"},
      {"restore_index", R"({"name": "a", "location": "LIBRARY"})",
       R"(invalid value: string "LIBRARY", expected "library" or "this_pc")", "location"},
      {"restore_index", R"({"name": "a", "location": "usb"})",
       R"(invalid value: string "usb", expected "library" or "this_pc")", "location"},
      {"restore_index", R"({"name": "a", "location": 1})",
       R"(invalid type: integer `1`, expected "library" or "this_pc")", "location"},
      {"restore_index", R"({"name": "a"})", nullptr, "location"},
      {"timeline", "{}", nullptr, "since"},
      {"timeline", R"({"since": "5"})",
       R"(invalid type: string "5", expected an integer from -9223372036854775808 to 9223372036854775807)",
       "since"},
      {"timeline", R"({"since": 1.5})",
       "invalid type: floating point `1.5`, expected an integer from -9223372036854775808 to "
       "9223372036854775807",
       "since"},
      {"timeline", R"({"since": 3.0})",
       "invalid type: floating point `3.0`, expected an integer from -9223372036854775808 to "
       "9223372036854775807",
       "since"},
      {"timeline", R"({"since": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected an integer from "
       "-9223372036854775808 to 9223372036854775807",
       "since"},
      {"timeline", R"({"since": 0, "limit": -1})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615", "limit"},
      {"timeline", R"({"since": 0, "limit": "10"})",
       R"(invalid type: string "10", expected an integer from 0 to 18446744073709551615)", "limit"},
      {"item_details", "{}", nullptr, "assetKey"},
      {"item_details", R"({"assetKey": ["a"]})", R"(invalid type: sequence, expected a string)",
       "assetKey"},
      {"rename_device", R"({"name": "x"})", nullptr, "deviceId"},
      {"rename_device", R"({"deviceId": "d", "name": 3})",
       "invalid type: integer `3`, expected a string", "name"},
      {"album_items", "{}", nullptr, "albumId"},
      {"create_album", "{}", nullptr, "name"},
      {"rename_album", R"({"name": "x"})", nullptr, "albumId"},
      {"rename_album", R"({"albumId": "a"})", nullptr, "name"},
      {"delete_album", "{}", nullptr, "albumId"},
      {"set_album_cover", R"({"assetKey": 5})", nullptr, "albumId"},
      {"add_to_album", R"({"assetKeys": []})", nullptr, "albumId"},
      {"add_to_album", R"({"albumId": "a", "assetKeys": ["k", "l", 3]})",
       "invalid type: integer `3`, expected a string at index 2", "assetKeys"},
      {"add_to_album", R"({"albumId": "a", "assetKeys": "k"})",
       R"(invalid type: string "k", expected a sequence)", "assetKeys"},
      {"remove_from_album", R"({"assetKeys": []})", nullptr, "albumId"},
      {"remove_from_album", R"({"albumId": "a", "assetKeys": ["k", "l", 3]})",
       "invalid type: integer `3`, expected a string at index 2", "assetKeys"},
      {"remove_items", "{}", nullptr, "assetKeys"},
      {"remove_items", R"({"assetKeys": ["k", "l", 3]})",
       "invalid type: integer `3`, expected a string at index 2", "assetKeys"},
      {"restore_items", "{}", nullptr, "assetKeys"},
      {"restore_items", R"({"assetKeys": "k"})", R"(invalid type: string "k", expected a sequence)",
       "assetKeys"},
      {"delete_removed_now", "{}", nullptr, "assetKeys"},
      {"delete_removed_now", R"({"assetKeys": ["k", "l", 3]})",
       "invalid type: integer `3`, expected a string at index 2", "assetKeys"},
      {"start_pairing", R"({"replaces": 1})", "invalid type: integer `1`, expected a string",
       "replaces"},
      {"start_code_pairing", R"({"name": true})", "invalid type: boolean `true`, expected a string",
       "name"},
      {"allow_device", "{}", nullptr, "deviceId"},
      {"revoke_device", "{}", nullptr, "deviceId"},
      {"open_elsewhere", R"({"n": 0})", nullptr, "assetKey"},
      {"open_elsewhere", R"({"assetKey": "k", "n": -1})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615", "n"},
      {"show_in_folder", R"({"assetKey": "k"})", nullptr, "n"},
      {"show_in_folder", R"({"assetKey": "k", "n": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected an integer from 0 to "
       "18446744073709551615",
       "n"},
      {"show_in_folder", R"({"assetKey": "k", "n": "1"})",
       R"(invalid type: string "1", expected an integer from 0 to 18446744073709551615)", "n"},
      {"set_auto_update", "{}", nullptr, "on"},
      {"set_auto_update", R"({"on": "true"})", R"(invalid type: string "true", expected a boolean)",
       "on"},
      {"set_start_with_windows", "{}", nullptr, "on"},
      {"set_start_with_windows", R"({"on": 1})", "invalid type: integer `1`, expected a boolean",
       "on"},
      {"open_folder", R"({"deviceId": "d"})", nullptr, "which"},
      {"open_folder", R"({"which": "phone", "deviceId": 2})",
       "invalid type: integer `2`, expected a string", "deviceId"},
      {"sign_up", R"({"code": "1"})", nullptr, "email"},
      {"sign_up", R"({"email": "a@b"})", nullptr, "code"},
      {"ask_for_account_code", R"({"email": null})", "invalid type: null, expected a string",
       "email"},
  };
  std::set<std::string_view> covered;
  for (const Case& c : cases) {
    covered.insert(c.command);
    // For timeline with {} the whole answer becomes: invalid args `since` for command `timeline`:
    // command timeline missing required key since.
    const std::string reason =
        c.reason ? c.reason : fmt::format("command {} missing required key {}", c.command, c.key);
    EXPECT_EQ(invoke(c.command, c.args),
              std::make_pair(false, fmt::format("invalid args `{}` for command `{}`: {}", c.key,
                                                c.command, reason)))
        << c.command << " " << c.args;
  }
  EXPECT_EQ(g_runs, 0);
  for (const CommandSpec& command : command_table()) {
    // Holds in both directions: a command with arguments but no row above fails, and so does a row
    // for a command that takes none. A new command with arguments needs at least one row.
    EXPECT_EQ(covered.contains(command.name), !command.args.empty()) << command.name;
  }
}

TEST_F(Dispatch, GoodArgumentsReachTheBodyInTableOrderWithNoneForNullOrAbsentOptionals) {
  struct Case {
    const char* command;
    const char* args;
    const char* reached;
  };
  // The rows cover the largest signed and unsigned values, which must come through without
  // rounding, and keys in another order: name before deviceId still gives ["d","n"]. Keys match by
  // exact bytes, so device_id and CREATE are ignored even though their values have the wrong kind.
  const Case cases[] = {
      {"timeline", R"({"since": -1})", "[-1,null]"},
      {"timeline", R"({"since": 9223372036854775807, "other": "x"})", "[9223372036854775807,null]"},
      {"timeline", R"({"since": 0, "limit": null})", "[0,null]"},
      {"timeline", R"({"since": 0, "limit": 2000})", "[0,2000]"},
      {"rename_device", R"({"deviceId": "d", "name": null})", R"(["d",null])"},
      {"rename_device", R"({"deviceId": "d"})", R"(["d",null])"},
      {"rename_device", R"({"name": "n", "deviceId": "d", "device_id": 1})", R"(["d","n"])"},
      {"set_album_cover", R"({"albumId": "a"})", R"(["a",null])"},
      {"start_pairing", "{}", "[null,null]"},
      {"open_elsewhere", R"({"assetKey": "k", "n": 18446744073709551615})",
       R"(["k",18446744073709551615])"},
      {"restore_index", R"({"name": "b", "location": "this_pc"})", R"(["b","this_pc"])"},
      {"add_to_album", R"({"albumId": "a", "assetKeys": []})", R"(["a",[]])"},
      {"choose_library", R"({"create": false, "CREATE": 1})", "[false]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), std::make_pair(true, std::string(c.reached)))
        << c.command << " " << c.args;
  }
}

TEST(ResponderTest, ADroppedResponderAnswersThatNoAnswerCameAndAMovedOneNothing) {
  std::vector<std::pair<bool, std::string>> answers;
  {
    // Locals are destroyed in reverse order, so second goes first and gives the one answer; first,
    // emptied by the move, must then add nothing. A move that left both armed would record two
    // answers.
    Responder first([&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); });
    Responder second(std::move(first));
  }
  EXPECT_EQ(answers,
            (std::vector<std::pair<bool, std::string>>{{false, "the command gave no answer"}}));
}

TEST(ResponderTest, AnswersFromAnotherThread) {
  AnswerBox box;
  // The responder can't be copied, so it is moved into the lambda, which must be mutable because
  // succeed changes it. The join means the answer is in the box before wait() looks.
  std::thread([responder = box.responder()]() mutable { responder.succeed("null"); }).join();
  EXPECT_EQ(box.wait(), std::make_pair(true, std::string("null")));
}

TEST(InstallCode, AnswersTheDownloadPageAndItsDrawingTheSameEachTime) {
  const auto first = phone_app_link();
  // Must stop the test on failure, as the lines below dereference the result.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->url, "https://glimmerbox.app/get");
  EXPECT_THAT(first->qr_svg, ::testing::StartsWith("<svg"));
  EXPECT_EQ(json_text(*first), json_text(*phone_app_link()));
  // Searching backwards from position 0 can only match at the start, so this tests a prefix. It
  // also fixes the order of the keys, url before qr_svg.
  EXPECT_EQ(json_text(*first).rfind(R"({"url":"https://glimmerbox.app/get","qr_svg":"<svg)", 0),
            0u);
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
