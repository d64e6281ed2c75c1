// The desktop's operations on the served library.

#include "core/src/server/desktop.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/src/log.h"
#include "core/src/server/library/pc_previews.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/free_up.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server {
namespace {

namespace fs = std::filesystem;

// Drops the value and keeps the error, so that calls with different result types fit one table of
// functions. A success gives nullopt.
template <typename T>
std::optional<ApiError> error_of(const std::expected<T, ApiError>& result) {
  return result ? std::nullopt : std::optional<ApiError>(result.error());
}

TEST(DesktopOperations, AClosedLibraryAnswersEveryStoreCallUnavailable) {
  ServedLibrary served;
  const ServerState& state = served.state();
  const Uuid someone = *new_uuid();
  // These lambdas are only stored here and run after the library is closed below. Their arguments
  // need not name anything that exists, since the closed library is meant to answer before any
  // lookup.
  const std::vector<std::pair<std::string_view, std::function<std::optional<ApiError>()>>> calls = {
      {"create_code_pairing_token",
       [&] { return error_of(state.create_code_pairing_token(std::nullopt, std::nullopt)); }},
      {"cancel_pairing_token", [&] { return error_of(state.cancel_pairing_token("00")); }},
      {"pairing_status", [&] { return error_of(state.pairing_status("00")); }},
      {"revoke_device", [&] { return error_of(state.revoke_device(someone)); }},
      {"devices", [&] { return error_of(state.devices()); }},
      {"rename_device", [&] { return error_of(state.rename_device(someone, "Anna")); }},
      {"active_uploads", [&] { return error_of(state.active_uploads()); }},
      {"back_up_index_now", [&] { return error_of(state.back_up_index_now()); }},
      {"index_backups", [&] { return error_of(state.index_backups()); }},
      {"item_file", [&] { return error_of(state.item_file(std::string(64, 'a'), 1)); }},
      {"derived_file",
       [&] { return error_of(state.derived_file(std::string(64, 'a'), "preview")); }},
      {"removed_item_thumb",
       [&] { return error_of(state.removed_item_thumb(std::string(64, 'a'))); }},
      {"library_seq", [&] { return error_of(state.library_seq()); }},
      {"remove_items", [&] { return error_of(state.remove_items({std::string(64, 'a')})); }},
      {"restore_items", [&] { return error_of(state.restore_items({std::string(64, 'a')})); }},
      {"delete_removed_now",
       [&] { return error_of(state.delete_removed_now({std::string(64, 'a')})); }},
      {"recently_removed", [&] { return error_of(state.recently_removed()); }},
      {"freed_item_count", [&] { return error_of(state.freed_item_count()); }},
      {"album_items", [&] { return error_of(state.album_items("a1")); }},
      {"albums", [&] { return error_of(state.albums()); }},
      {"create_album", [&] { return error_of(state.create_album("Summer")); }},
      {"item_details", [&] { return error_of(state.item_details(std::string(64, 'a'))); }},
      {"timeline", [&] { return error_of(state.timeline(0)); }},
      {"pc_preview_counts", [&] { return error_of(state.pc_preview_counts()); }},
  };
  served.close_library({LibraryAvailability::Disconnected{"2026-01-01T00:00:00Z", false}});
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const std::optional<ApiError> error = call();
    // Has to be an ASSERT: the lines below read through the optional, which is empty when a call
    // succeeds unexpectedly.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "library_unavailable");
    EXPECT_EQ(error->message(), "the library was disconnected on the desktop");
  }
}

TEST(DesktopOperations, PairingTokensAndPhones) {
  ServedLibrary served;
  const ServerState& state = served.state();
  const std::string token = *state.create_code_pairing_token(std::nullopt, "Kitchen");
  EXPECT_EQ(token.size(), 32u);
  auto status = state.pairing_status(token);
  ASSERT_TRUE(status);
  // The outer result is a success and the inner optional is empty: the token is known, but no
  // phone has used it yet.
  EXPECT_EQ(*status, std::nullopt);
  EXPECT_EQ(state.cancel_pairing_token(token), true);

  glimmerbox_test::SimulatedPhone phone = served.paired_phone();
  const Uuid id = *parse_uuid_strict(phone.device_id());
  auto listed = state.devices();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  ASSERT_TRUE(state.rename_device(id, "  Kitchen  "));
  // The name is kept without the spaces around it, so "  Kitchen  " is listed as "Kitchen".
  EXPECT_EQ(state.devices()->front().desktop_name, "Kitchen");
  auto refused = state.rename_device(id, "two\nlines");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 400);
  // The refused name with a line break must leave the earlier one untouched.
  EXPECT_EQ(state.devices()->front().desktop_name, "Kitchen");

  // Removing the phone reaches the device states before the store lock is released.
  EXPECT_EQ(state.revoke_device(id), true);
  EXPECT_TRUE(device_entry(state, id)->auth.revoked);
  auto info = phone.request("GET", "/v2/info");
  ASSERT_TRUE(info);
  // Any answer but 200 will do: the test asks that the removed phone is turned away, not with
  // which status.
  EXPECT_NE(info->status(), 200);
}

TEST(DesktopOperations, AnEditIsDoneWholeOrNotAtAll) {
  ServedLibrary served;
  const ServerState& state = served.state();
  // The guard lasts for one reading and is gone when the lambda returns. Held any longer, it would
  // stand in the way of edit_in_transaction, which takes the store lock itself.
  const auto seq = [&] {
    auto guard = lock_store(state);
    return *store_of(*guard).conn().query_int64("SELECT value FROM counters WHERE name = 'seq'");
  };
  const std::int64_t before = seq();
  auto failed = edit_in_transaction(state, [](sqlite::Connection& conn) -> ApiResult<void> {
    // The update has to succeed inside the transaction, or the check below would prove nothing.
    // With a counter at 12 it stands at 17 here, and must read 12 again once the error has rolled
    // it back.
    EXPECT_TRUE(conn.execute("UPDATE counters SET value = value + 5 WHERE name = 'seq'"));
    return std::unexpected(ApiError::bad_request("half-way"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "half-way");
  EXPECT_EQ(seq(), before);

  // The folder no longer holds the library: nothing is begun.
  const fs::path root = served.library().root();
  // Moving the folder away makes the identity check fail while the store itself is still open.
  fs::rename(root, root.string() + "-away");
  bool ran = false;
  auto refused = edit_in_transaction(state, [&](sqlite::Connection&) -> ApiResult<void> {
    ran = true;
    return {};
  });
  // Moved back before the first ASSERT, which would otherwise leave the test with the folder still
  // under its other name.
  fs::rename(root.string() + "-away", root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "library_unavailable");
  // The error alone would not show when the refusal came; this shows that it came before the edit
  // was run.
  EXPECT_FALSE(ran);
}

TEST(DesktopOperations, IndexBackupsAndTheRelay) {
  ServedLibrary served;
  const ServerState& state = served.state();
  const auto before = state.index_backups();
  ASSERT_TRUE(before);
  auto made = state.back_up_index_now();
  ASSERT_TRUE(made) << made.error().message();
  const auto after = state.index_backups();
  ASSERT_TRUE(after);
  EXPECT_GT(after->copies, before->copies);
  EXPECT_EQ(after->newest->name, made->name);
  // A success leaves no error in the recorded status, which also shows that the outcome was
  // written back to the store.
  EXPECT_EQ(after->last_error, std::nullopt);

  EXPECT_EQ(state.require_relay(), std::unexpected(RelayRequestError{
                                       "unreachable", "this desktop isn't using the relay"}));
  ServerConfig with_relay;
  with_relay.relay_endpoint = "wss://relay.example";
  ServedLibrary relayed(std::move(with_relay));
  // The relay was not started here; having an address in the config is enough.
  EXPECT_EQ(relayed.state().require_relay(), "wss://relay.example");
}

// The freed count and the free-up problems are read from the free-up service as it holds them.
TEST(DesktopOperations, FreedCountAndFreeUpProblemsComeFromTheirService) {
  ServedLibrary served;
  const ServerState& state = served.state();
  const std::string key(64, 'a');
  EXPECT_EQ(state.freed_item_count(), 0u);
  EXPECT_TRUE(state.free_up_problems().empty());
  const FreeUpProblem problem{key, "IMG_0001.HEIC", "/library/2026/IMG_0001.HEIC",
                              "2026-01-01T00:00:00Z"};
  {
    // The inner scope releases the mutex before free_up_problems below, which locks the same one.
    std::lock_guard lock(state.free_up->mutex);
    state.free_up->problems.push_back(problem);
  }
  EXPECT_EQ(state.free_up_problems(), std::vector<FreeUpProblem>{problem});
}

TEST(DesktopOperations, TheExtraCopyOperationsAnswerForReal) {
  ServedLibrary served;
  const ServerState& state = served.state();
  const auto view = state.extra_copy_status();
  ASSERT_TRUE(view) << view.error().message();
  // Having no extra copy is a success with an empty view, not an error.
  EXPECT_EQ(*view, std::nullopt);
  // Stopping when there is no copy succeeds, while putting files back from one that doesn't exist
  // is a 404.
  EXPECT_TRUE(state.stop_extra_copy());
  const auto put_back = state.put_back_from_extra_copy();
  ASSERT_FALSE(put_back);
  EXPECT_EQ(put_back.error().status(), 404);
  EXPECT_EQ(put_back.error().message(), "there's no extra copy");
  // An empty path is refused as a bad request, so no copy is set up by it.
  const auto started = state.start_extra_copy("");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().status(), 400);
}

TEST(DesktopOperations, EjectingTheExtraCopyStopsItWhateverTheCellRecords) {
  ServedLibrary served;
  const ServerState& state = served.state();
  // Starts from a recorded problem, so that the eject has both a state and a problem text to
  // replace.
  safekeeping::set_copy_state(*state.extra_copy, "problem", "Couldn't copy the index: stopped");
  state.eject_extra_copy();
  EXPECT_TRUE(state.extra_copy->ejected);
  const CopyProgressFields fields = state.extra_copy->snapshot();
  EXPECT_EQ(fields.state, "ejected");
  EXPECT_EQ(fields.problem, std::nullopt);
  // A round still in flight ends on a step the eject cut short: the copy still shows as ejected.
  for (const std::string_view word : {kCopyProblem, kCopyChecking, kCopyIdle}) {
    safekeeping::set_copy_state(*state.extra_copy, word, "Couldn't copy the index: stopped");
    EXPECT_EQ(state.extra_copy->snapshot().state, "ejected") << word;
    EXPECT_EQ(state.extra_copy->snapshot().problem, std::nullopt) << word;
  }
  state.extra_copy_now();
  // Asking for a copy lifts the eject and raises the request; the flags are what is checked, as
  // the copying itself is not part of this call.
  EXPECT_FALSE(state.extra_copy->ejected);
  EXPECT_TRUE(state.extra_copy->copy_now);
}

TEST(DesktopOperations, TheRelayStartsOnlyWithAnAddressItAccepts) {
  ServedLibrary served;
  const ServerState& state = served.state();
  auto refused = start_relay(state, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 400);
  EXPECT_EQ(refused.error().message(), "no relay address configured");
  // Comparing with nullopt asks for two things at once: the call succeeded, and it holds no
  // status.
  EXPECT_EQ(state.relay_status(), std::nullopt);
  state.withdraw_pairing_code();  // nothing to withdraw from

  ServerConfig with_relay;
  with_relay.relay_endpoint = "wss://relay.example";
  ServedLibrary relayed(std::move(with_relay));
  const ServerState& relayed_state = relayed.state();
  auto failed = start_relay(relayed_state, "invite");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "bad_request");
  EXPECT_EQ(failed.error().message(),
            "relay address must start with https:// or http://: "
            "wss://relay.example");
  // A failed start leaves the cell empty.
  EXPECT_EQ(relayed_state.relay_status(), std::nullopt);
  // The invite passed to the failed start has left no account address behind in the library.
  EXPECT_EQ(relayed_state.account_email(), std::nullopt);
}

}  // namespace
}  // namespace glimmerbox_core::server
