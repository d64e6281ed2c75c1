/*
 * Turns a command's name and JSON arguments into one answer. find_command gives the name's
 * position in kTable, and that id also picks the Body from the caller's list, so both lists keep
 * one order. read_arguments checks the arguments against the row's specs; then an inline body runs
 * on the calling thread, while the others run in run_async on the runtime's io_context and may
 * hand a BlockingStep to a thread pool. The Responder travels along by move, and its destructor
 * answers if no holder did.
 */
#include "desktop/src/commands/commands.h"

#include <cassert>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/src/base/try.h"
#include "core/src/server/http/runtime.h"

namespace glimmerbox_desktop::commands {

namespace asio = boost::asio;
namespace json = glimmerbox_core::json;
namespace http = glimmerbox_core::server::http;
namespace index_backup = glimmerbox_core::index_backup;

namespace {

using enum ArgKind;

// In these lists the order matters as well as the key, because a body reads its arguments by
// position. With kItemFile, text(0) is assetKey and unsigned_int(1) is n, so swapping the two
// entries breaks a body that reads them.
constexpr ArgSpec kCreate[] = {{"create", boolean}};
constexpr ArgSpec kPath[] = {{"path", text}};
constexpr ArgSpec kRestore[] = {{"name", text}, {"location", location}};
// `limit` pages the answer for a caller that reads a large library a piece at a time; without
// it one answer holds every change.
constexpr ArgSpec kTimeline[] = {{"since", signed_int}, {"limit", optional_unsigned}};
constexpr ArgSpec kAssetKey[] = {{"assetKey", text}};
// The page may leave out an argument of an optional kind; a missing key of another kind fails the
// call before the body runs.
constexpr ArgSpec kRenameDevice[] = {{"deviceId", text}, {"name", optional_text}};
constexpr ArgSpec kAlbumId[] = {{"albumId", text}};
constexpr ArgSpec kName[] = {{"name", text}};
constexpr ArgSpec kRenameAlbum[] = {{"albumId", text}, {"name", text}};
constexpr ArgSpec kAlbumCover[] = {{"albumId", text}, {"assetKey", optional_text}};
constexpr ArgSpec kAlbumKeys[] = {{"albumId", text}, {"assetKeys", text_list}};
constexpr ArgSpec kAssetKeys[] = {{"assetKeys", text_list}};
constexpr ArgSpec kPairing[] = {{"replaces", optional_text}, {"name", optional_text}};
constexpr ArgSpec kDeviceId[] = {{"deviceId", text}};
constexpr ArgSpec kItemFile[] = {{"assetKey", text}, {"n", unsigned_int}};
constexpr ArgSpec kOn[] = {{"on", boolean}};
constexpr ArgSpec kOpenFolder[] = {{"which", text}, {"deviceId", optional_text}};
constexpr ArgSpec kSignUp[] = {{"email", text}, {"code", text}};
constexpr ArgSpec kEmail[] = {{"email", text}};

// async and long_ both start as a task and differ in the pool that their blocking step gets;
// inline_ holds up the calling thread until the body is done.
constexpr Runs kAsync = Runs::async;
constexpr Runs kLong = Runs::long_;
constexpr Runs kInline = Runs::inline_;

// open_folder is started as a task like the asynchronous commands: finding a phone's or the extra
// copy's folder waits for the store lock, which a backup or a library switch holds for long, and
// the calling thread draws the window.
constexpr std::array<CommandSpec, kCommandCount> kTable = {{
    {"status", kAsync, {}},
    {"retry", kLong, {}},
    {"use_library_on_this_pc", kLong, {}},
    {"disconnect_library", kAsync, {}},
    {"reconnect_library", kLong, {}},
    {"choose_library", kLong, kCreate},
    {"open_extra_copy_as_library", kLong, kPath},
    {"index_backups", kAsync, {}},
    {"back_up_index_now", kLong, {}},
    {"restore_index", kLong, kRestore},
    {"timeline", kAsync, kTimeline},
    {"item_details", kAsync, kAssetKey},
    {"rename_device", kAsync, kRenameDevice},
    {"albums", kAsync, {}},
    {"album_items", kAsync, kAlbumId},
    {"create_album", kAsync, kName},
    {"rename_album", kAsync, kRenameAlbum},
    {"delete_album", kAsync, kAlbumId},
    {"set_album_cover", kAsync, kAlbumCover},
    {"add_to_album", kAsync, kAlbumKeys},
    {"remove_from_album", kAsync, kAlbumKeys},
    {"remove_items", kAsync, kAssetKeys},
    {"recently_removed", kAsync, {}},
    {"restore_items", kAsync, kAssetKeys},
    {"delete_removed_now", kAsync, kAssetKeys},
    {"choose_extra_copy", kLong, {}},
    {"stop_extra_copy", kAsync, {}},
    {"eject_extra_copy", kAsync, {}},
    {"extra_copy_now", kAsync, {}},
    {"put_back_from_extra_copy", kLong, {}},
    {"health", kAsync, {}},
    {"start_pairing", kAsync, kPairing},
    {"start_code_pairing", kAsync, kPairing},
    {"pairing_status", kAsync, {}},
    {"cancel_pairing", kAsync, {}},
    {"allow_device", kAsync, kDeviceId},
    {"revoke_device", kAsync, kDeviceId},
    {"open_elsewhere", kLong, kItemFile},
    {"show_in_folder", kAsync, kItemFile},
    {"allow_through_firewall", kLong, {}},
    {"install_code", kInline, {}},
    {"app_info", kInline, {}},
    {"update_status", kInline, {}},
    {"set_auto_update", kInline, kOn},
    {"install_update_now", kInline, {}},
    {"set_start_with_windows", kInline, kOn},
    {"open_folder", kAsync, kOpenFolder},
    {"check_for_update", kLong, {}},
    {"sign_up", kLong, kSignUp},
    {"ask_for_account_code", kLong, kEmail},
}};

// The table's ids grouped by name length: the ids of length L are
// kByLength.ids[kByLength.start[L] .. kByLength.start[L + 1]).
struct LengthIndex {
  // An id is a row's position in kTable; the 50 rows fit a byte.
  std::array<std::uint8_t, kCommandCount> ids{};
  // One entry more than there are lengths from 0 to kLongestName, so that start[L + 1] exists for
  // the longest name too.
  std::array<std::uint8_t, kLongestName + 2> start{};
};

// Goes over the table once per length, so ids of one length stay in table order. The only name of
// length 5 is retry, giving start[5] = 0 and start[6] = 1; status, albums and health have length
// 6, giving start[7] = 4.
constexpr LengthIndex make_length_index() {
  LengthIndex index;
  std::size_t at = 0;
  for (std::size_t length = 0; length <= kLongestName; ++length) {
    index.start[length] = static_cast<std::uint8_t>(at);
    for (std::size_t id = 0; id < kCommandCount; ++id) {
      if (kTable[id].name.size() == length) {
        index.ids[at++] = static_cast<std::uint8_t>(id);
      }
    }
  }
  index.start[kLongestName + 1] = static_cast<std::uint8_t>(at);
  return index;
}

constexpr LengthIndex kByLength = make_length_index();
// No pass collects a name longer than kLongestName, which would leave this end below
// kCommandCount.
static_assert(kByLength.start[kLongestName + 1] == kCommandCount, "a name outside 5..26");
// A shorter name would be counted before this start and raise it. A row left out of kTable has an
// empty name and is caught here too.
static_assert(kByLength.start[kShortestName] == 0, "a name shorter than 5");

// The type read for a kind has to be the one that the Args accessor of the same name takes out
// again.
json::Read<ArgValue> read_kind(ArgKind kind, const json::Json& value) {
  switch (kind) {
    case text:
      return json::read<std::string>(value);
    case optional_text:
      return json::read<std::optional<std::string>>(value);
    case text_list:
      return json::read<std::vector<std::string>>(value);
    case boolean:
      return json::read<bool>(value);
    case unsigned_int:
      return json::read<std::uint64_t>(value);
    case signed_int:
      return json::read<std::int64_t>(value);
    case optional_unsigned:
      return json::read<std::optional<std::uint64_t>>(value);
    case location: {
      if (!value.is_string()) {
        return std::unexpected(json::type_error(value, R"("library" or "this_pc")"));
      }
      const auto place = index_backup::parse_location(value.get_ref<const std::string&>());
      if (!place) {
        return std::unexpected(fmt::format(kBadLocation, json::describe(value)));
      }
      return *place;
    }
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return std::unexpected(std::string("unknown argument kind"));
}

// Static, because read_arguments holds a reference to it while it reads.
const json::Json& empty_object() {
  static const json::Json empty = json::Json::object();
  return empty;
}

void answer_guarded(Responder& responder, std::string_view stopped_text,
                    const std::function<Outcome()>& run) {
  Outcome outcome;
  try {
    outcome = run();
  } catch (const std::exception& e) {
    // stopped_text is known only at run time, so fmt can't check it when compiling. It takes one
    // argument; a text with two {} would throw here, inside the handler.
    outcome = std::unexpected(fmt::format(fmt::runtime(stopped_text), e.what()));
  } catch (...) {
    outcome = std::unexpected(fmt::format(fmt::runtime(stopped_text), "unknown exception"));
  }
  // Stays outside the try: if the sink threw in there, the handler would go on to answer a second
  // time.
  responder.answer(std::move(outcome));
}

// The body's task part on arguments that read: its step, or the arguments' failure as the answer.
Step first_step(host::App* app, std::size_t id, const Body& body, const json::Json& args) {
  // Arguments that don't read return here, so the body never starts with a partial set.
  Call call{app, id, GX_TRY(read_arguments(kTable[id], args))};
  return body.start(call);
}

// The task can outlast the call that spawned it, so its frame owns the body, the arguments and the
// responder. The runtime and the app are only referred to and have to outlive it. If the frame is
// destroyed before an answer, the responder's destructor gives one.
asio::awaitable<void> run_async(http::Runtime& runtime, host::App* app, std::size_t id,
                                const Body body, json::Json args, Responder responder) {
  std::optional<BlockingStep> blocking;
  // Reading the arguments and the body's task part: nothing that blocks.
  {
    Outcome early;
    bool answered_early = false;
    try {
      Step step = first_step(app, id, body, args);
      // An Outcome is already the whole answer, such as the failure when no library is served, and
      // takes no pool thread.
      if (auto* outcome = std::get_if<Outcome>(&step)) {
        early = std::move(*outcome);
        answered_early = true;
      } else {
        blocking = std::move(std::get<BlockingStep>(step));
      }
    } catch (const std::exception& e) {
      early = std::unexpected(fmt::format(fmt::runtime(body.stopped_text), e.what()));
      answered_early = true;
    }
    if (answered_early) {
      responder.answer(std::move(early));
      co_return;
    }
  }
  // blocking is set on this path, since an early answer has returned above.
  auto job = [step = std::move(*blocking)] { return step(); };
  // Long commands get a pool of their own, so a restore_index doesn't take a thread that albums is
  // waiting for.
  auto& pool = kTable[id].runs == Runs::long_ ? runtime.file_work() : runtime.blocking();
  auto result = co_await http::run_blocking(pool, std::move(job));
  // Two layers of failure: an error here comes from running the job and is put into stopped_text,
  // while the body's own failure sits inside *result and goes out unchanged.
  if (!result) {
    responder.fail(fmt::format(fmt::runtime(body.stopped_text), result.error().message));
    co_return;
  }
  responder.answer(std::move(*result));
}

}  // namespace

std::span<const CommandSpec, kCommandCount> command_table() {
  return kTable;
}

// Only names of the same length are compared. For "health" the length is 6, so the loop covers
// places 1 to 3 of ids, which hold 0, 13 and 30, and the third comparison returns 30.
std::optional<std::size_t> find_command(std::string_view name) {
  const std::size_t length = name.size();
  // Has to come before the lookup: a longer name would index past the end of start.
  if (length < kShortestName || length > kLongestName) {
    return std::nullopt;
  }
  for (std::size_t at = kByLength.start[length]; at < kByLength.start[length + 1]; ++at) {
    const std::size_t id = kByLength.ids[at];
    // Both names have this length, so equal bytes mean equal names.
    if (std::memcmp(kTable[id].name.data(), name.data(), length) == 0) {
      return id;
    }
  }
  return std::nullopt;
}

// This and the accessors below share one rule: i is the argument's position in the row's specs,
// and its kind has to match. A position out of range or another kind throws, which in an inline
// body or a task part is answered with stopped_text.
const std::string& Args::text(std::size_t i) const {
  return std::get<std::string>(values_.at(i));
}
const std::optional<std::string>& Args::optional_text(std::size_t i) const {
  return std::get<std::optional<std::string>>(values_.at(i));
}
const std::vector<std::string>& Args::text_list(std::size_t i) const {
  return std::get<std::vector<std::string>>(values_.at(i));
}
bool Args::boolean(std::size_t i) const {
  return std::get<bool>(values_.at(i));
}
std::uint64_t Args::unsigned_int(std::size_t i) const {
  return std::get<std::uint64_t>(values_.at(i));
}
std::int64_t Args::signed_int(std::size_t i) const {
  return std::get<std::int64_t>(values_.at(i));
}
std::optional<std::uint64_t> Args::optional_unsigned(std::size_t i) const {
  return std::get<std::optional<std::uint64_t>>(values_.at(i));
}
index_backup::Location Args::location(std::size_t i) const {
  return std::get<index_backup::Location>(values_.at(i));
}

std::expected<Args, std::string> read_arguments(const CommandSpec& command,
                                                const json::Json& args) {
  // Anything but an object, null included, counts as no arguments: a command without specs still
  // runs, and one that needs a key fails with that key as missing.
  const json::Json& object = args.is_object() ? args : empty_object();
  std::vector<ArgValue> values;
  values.reserve(command.args.size());
  for (const ArgSpec& spec : command.args) {
    const auto found = object.find(spec.key);
    if (found == object.end()) {
      if (spec.kind == optional_text) {
        // Keeps the later positions in step and stores the alternative that optional_text() asks
        // for; a bare skip would shift the arguments after it.
        values.emplace_back(std::optional<std::string>{});
        continue;
      }
      if (spec.kind == optional_unsigned) {
        values.emplace_back(std::optional<std::uint64_t>{});
        continue;
      }
      return std::unexpected(fmt::format(kInvalidArgs, spec.key, command.name,
                                         fmt::format(kMissingKey, command.name, spec.key)));
    }
    auto value = read_kind(spec.kind, *found);
    if (!value) {
      // The first argument that fails ends the reading. Keys that no spec names are ignored.
      return std::unexpected(fmt::format(kInvalidArgs, spec.key, command.name, value.error()));
    }
    values.push_back(std::move(*value));
  }
  return Args(std::move(values));
}

std::string json_text(const json::OrderedJson& value) {
  return json::dump_compact(value);
}

Responder::Responder(Sink sink) : sink_(std::move(sink)) {
  // An empty sink marks a responder as already answered or moved from, so a new one can't start
  // with it.
  assert(sink_);
}

// Empties the source explicitly, so that its destructor doesn't answer kNoAnswer for a call that
// the new object now holds.
Responder::Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Responder::~Responder() {
  // A sink still set means that nobody answered, for example because the task was dropped or an
  // exception passed its holder.
  if (sink_) {
    std::exchange(sink_, nullptr)(false, std::string(kNoAnswer));
  }
}

void Responder::succeed(std::string json_text) {
  assert(sink_ && "a call is answered once");
  // The sink is taken out before it is called, so the destructor finds nothing left to answer.
  std::exchange(sink_, nullptr)(true, std::move(json_text));
}

void Responder::fail(std::string text) {
  assert(sink_ && "a call is answered once");
  std::exchange(sink_, nullptr)(false, std::move(text));
}

void Responder::answer(Outcome outcome) {
  if (outcome) {
    succeed(std::move(*outcome));
  } else {
    fail(std::move(outcome).error());
  }
}

bool dispatch_on(http::Runtime& runtime, host::App* app,
                 std::span<const Body, kCommandCount> bodies, std::string_view name,
                 const json::Json* args, Responder& responder) {
  const auto id = find_command(name);
  if (!id) {
    // The responder hasn't been touched yet, so the caller can still answer with a text of its
    // own.
    return false;
  }
  const Body& body = bodies[*id];
  if (kTable[*id].runs == Runs::inline_) {
    assert(body.run_inline != nullptr);
    answer_guarded(responder, body.stopped_text, [&]() -> Outcome {
      // Read inside the guarded function, so a bad argument and an exception both end as this
      // call's one answer. Nothing is copied, since the body is done before dispatch_on returns.
      Call call{app, *id, GX_TRY(read_arguments(kTable[*id], args ? *args : empty_object()))};
      return body.run_inline(call);
    });
    return true;
  }
  assert(body.start != nullptr);
  // The arguments are copied into the task because the caller's pointer may be gone when it runs.
  // detached drops the task's result, so the responder is the only way an answer gets out.
  asio::co_spawn(runtime.io(),
                 run_async(runtime, app, *id, body, args ? *args : json::Json::object(),
                           Responder(std::move(responder))),
                 asio::detached);
  return true;
}

void invoke_on(http::Runtime& runtime, host::App* app, std::span<const Body, kCommandCount> bodies,
               std::string_view name, const json::Json* args, Responder responder) {
  // Once the name is found, the responder is spent or belongs to the task, so only the unknown
  // name is answered here.
  if (!dispatch_on(runtime, app, bodies, name, args, responder)) {
    responder.fail(fmt::format(kCommandNotFound, name));
  }
}

}  // namespace glimmerbox_desktop::commands
