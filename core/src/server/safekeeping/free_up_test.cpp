// Freeing up space on phones on a real served library: the verification worker's results, the
// registry's rules, the routes over real HTTP and the marking of freed items.

#include "core/src/server/safekeeping/free_up.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "core/src/log.h"
#include "core/src/server/safekeeping/free_up_worker.h"
#include "core/src/server/store/freed.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server {
namespace {

namespace fs = std::filesystem;
using Result = ItemResult::Result;
using Reason = ItemResult::Reason;

// What the worker's seam does before each item, set by each test.
std::function<void(const Uuid&, std::size_t)> before_item;
// A plain function that forwards to the variable above, so each test can install a lambda with
// captures. While the variable is empty it does nothing.
void call_before_item(const Uuid& id, std::size_t position) {
  if (before_item) {
    before_item(id, position);
  }
}

// Runs each test on a real served library with one paired phone. Most tests queue work straight in
// the registry and run the worker on their own thread, which makes the order of events fixed; only
// the HTTP test leaves the worker to the server.
class FreeUp : public ::testing::Test {
 public:
  void SetUp() override {
    // Cleared before the hook is installed, so nothing left from an earlier test can run.
    before_item = nullptr;
    set_before_item_hook(call_before_item);
    phone_.emplace(served_.paired_phone());
    // The same id as the phone's, in parsed form, so that direct registry calls and the phone's
    // HTTP requests act for the same owner.
    owner_ = *parse_uuid_strict(phone_->device_id());
  }
  void TearDown() override {
    // The test body has returned by now and the locals its lambda captured by reference are gone,
    // so both the hook and the lambda are removed.
    set_before_item_hook(nullptr);
    before_item = nullptr;
  }

  ServerState& state() { return served_.state(); }
  VerificationRegistry& registry() { return *state().free_up; }

  // A stored item of the phone with its one file, and its thumbnail and preview unless told.
  std::string item(std::string_view local_id, std::string_view content, bool thumb = true,
                   bool preview = true, std::optional<Uuid> phone = {}) {
    const std::string key =
        stored_item(state(), phone.value_or(owner_), local_id, content, "2024-05-01T10:00:00Z");
    // The rows hold placeholder hashes and the path 'x'. Items made this way still verify, so
    // eligibility rests on the rows being there, not on real thumbnail files.
    for (const auto& [kind, wanted] : {std::pair{"thumb", thumb}, std::pair{"preview", preview}}) {
      if (wanted) {
        run_sql(state(), fmt::format("INSERT INTO derived (asset_key, kind, source_sha256, sha256, "
                                     "size, width, height, path, updated_at) VALUES ('{}', '{}', "
                                     "'{}', '{}', 1, 1, 1, 'x', '2024-05-01T10:00:00Z')",
                                     key, kind, std::string(64, '0'), std::string(64, '1')));
      }
    }
    return key;
  }

  // The file on disk of the stored content.
  fs::path file_of(std::string_view content) {
    auto guard = lock_store(state());
    EXPECT_TRUE(guard);
    // Stored files are found by the hash of their content, so the test needs to know only the
    // bytes it stored. The path in the index is relative to the library root.
    auto paths = store_of(*guard).select_texts_with("SELECT path FROM blobs WHERE sha256 = ?1",
                                                    hash::sha256_hex(content));
    EXPECT_TRUE(paths && paths->size() == 1);
    return served_.library().root() / paths->front();
  }

  // Queues a verification of the keys and runs the worker to its end on this thread.
  VerificationStatus verify(const std::vector<std::string>& keys, const Uuid& id = *new_uuid()) {
    // Insists on start_worker, so it can be used only when no worker is flagged as running. The
    // worker below then empties the whole queue, including anything queued earlier.
    auto started = start_verification(registry(), owner_, id, keys, 0);
    EXPECT_TRUE(started && started->start_worker);
    verification_worker(state());
    auto status = verification_status(registry(), owner_, id);
    EXPECT_TRUE(status) << (status ? "" : status.error().message());
    // After a failed expectation this gives an empty status, so the test goes on to report its
    // failure without dereferencing an error.
    return status.value_or(VerificationStatus{});
  }

  json::OrderedJson answer_of(const glimmerbox_test::PhoneAnswer& answer) {
    // Exceptions are switched off: a body that isn't JSON gives a discarded value, and the
    // comparisons that follow fail normally.
    return json::OrderedJson::parse(answer.body, nullptr, false);
  }

 protected:
  // Declared before phone_, so the phone is destroyed first, while the server it was paired with
  // still exists.
  ServedLibrary served_;
  std::optional<glimmerbox_test::SimulatedPhone> phone_;
  Uuid owner_{};
};

// A result with no time and no resources. Whole results are compared against it, so a stray
// verified_at or resource on an unverified item fails the test too.
ItemResult simple(Result result, std::optional<Reason> reason = {}) {
  return ItemResult{result, std::nullopt, {}, reason};
}

TEST_F(FreeUp, TheWorkerGivesEachItemItsResult) {
  // Just an id with items of its own. No such phone is paired, and the worker needs only the owner
  // column to differ.
  const Uuid other = *new_uuid();
  const std::string good = item("good", "good bytes");
  const std::string others = item("others", "other phone's bytes", true, true, other);
  const std::string pending = item("pending", "pending bytes");
  run_sql(state(), "UPDATE assets SET state = 'pending' WHERE asset_key = '" + pending + "'");
  const std::string thumb_only = item("thumb", "thumb only bytes", true, false);
  // Two files: the first is intact, the second's content was never stored.
  const std::string half = item("half", "first half");
  // Adds a second resource whose hash has no stored content. One intact file out of two must not
  // make the item verified.
  run_sql(state(), fmt::format("INSERT INTO resources (asset_key, sha256, role, size, filename, "
                               "mime, added_at) VALUES ('{}', '{}', 'edited', 7, 'x.jpg', NULL, "
                               "'2024-05-01T10:00:00Z')",
                               half, std::string(64, 'e')));
  const std::string changed = item("changed", "changed bytes");
  const fs::path changed_file = file_of("changed bytes");
  // Write permission is added first because a stored file may be read-only, and the overwrite
  // would then fail.
  fs::permissions(changed_file, fs::perms::owner_write, fs::perm_options::add);
  glimmerbox_test::write_file(changed_file, "tampered bytes");
  const std::string empty = item("empty", "no rows bytes");
  run_sql(state(), "DELETE FROM resources WHERE asset_key = '" + empty + "'");
  // Has the length of a real asset key but matches no row.
  const std::string unknown(64, 'f');

  // Started only after the items are set up, so the lines counted below come from the
  // verification.
  log::Capture capture;
  const VerificationStatus status =
      verify({good, others, unknown, pending, thumb_only, half, changed, empty});
  EXPECT_EQ(status.state, Verification::State::done);
  EXPECT_TRUE(status.valid_for_s);

  const ItemResult& verified = status.results.at(good);
  EXPECT_EQ(verified.result, Result::verified);
  EXPECT_TRUE(verified.verified_at);
  // "good bytes" is 10 bytes long, which is both the recorded size and this item's share of
  // checked_bytes.
  EXPECT_EQ(verified.resources,
            (std::vector<VerifiedResource>{{hash::sha256_hex("good bytes"), "original", 10}}));
  // Another phone's item gives the same answer as a key that doesn't exist, so a phone can't find
  // out what others have stored. A missing file and a changed file stay distinct results.
  const std::vector<std::pair<std::string, ItemResult>> expected = {
      {others, simple(Result::not_eligible, Reason::unknown)},
      {unknown, simple(Result::not_eligible, Reason::unknown)},
      {pending, simple(Result::not_eligible, Reason::not_stored)},
      {thumb_only, simple(Result::not_eligible, Reason::no_derived)},
      {half, simple(Result::missing)},
      {changed, simple(Result::mismatch)},
      // Nothing was read back of an item without files: a phone must not delete it.
      {empty, simple(Result::missing)},
  };
  for (const auto& [key, result] : expected) {
    EXPECT_EQ(status.results.at(key), result) << key;
  }
  // The intact file, and the first file of the half-stored item.
  EXPECT_EQ(status.checked_bytes, 10u + 10u);

  const std::vector<std::string> lines = capture.lines();
  const auto errors = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ERROR") &&
           l.find("A LIBRARY FILE NO LONGER MATCHES ITS HASH") != std::string::npos;
  });
  // Exactly one such line for one changed file. The half-stored item and the one without files
  // must not raise this alarm.
  EXPECT_EQ(errors, 1);
  const std::vector<FreeUpProblem> problems = state().free_up_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].asset_key, changed);
  EXPECT_EQ(problems[0].filename, "changed bytes");
  EXPECT_EQ(problems[0].path, changed_file.string());
  // The mismatch is also written to the index, on the row of the hash that no longer matches. The
  // next check shows that no other row was marked, the intact and missing ones included.
  EXPECT_EQ(query_int(state(),
                      "SELECT COUNT(*) FROM blobs WHERE check_problem = 'changed' AND "
                      "sha256 = '" +
                          hash::sha256_hex("changed bytes") + "'"),
            1);
  EXPECT_EQ(query_int(state(), "SELECT COUNT(*) FROM blobs WHERE check_problem IS NOT NULL"), 1);
  // The counter of file work is back at rest.
  EXPECT_EQ(state().upload_checks->in_flight.load(), 0u);
}

TEST_F(FreeUp, TheHundredAndFirstMismatchDropsTheOldestProblem) {
  const std::string changed = item("changed", "changed bytes");
  const fs::path file = file_of("changed bytes");
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  glimmerbox_test::write_file(file, "tampered");
  {
    // Fills the list to its limit directly. The mutex is taken as everywhere else, and the block
    // ends before verify(), which locks it again and would otherwise deadlock.
    std::lock_guard lock(registry().mutex);
    for (int i = 0; i < 100; ++i) {
      registry().problems.push_back({fmt::format("old-{}", i), "", "", ""});
    }
  }
  EXPECT_EQ(verify({changed}).results.at(changed).result, Result::mismatch);
  const std::vector<FreeUpProblem> problems = state().free_up_problems();
  // 100 old entries and one new make 101, so "old-0" goes, "old-1" becomes the first and the new
  // mismatch is last.
  ASSERT_EQ(problems.size(), 100u);
  EXPECT_EQ(problems.front().asset_key, "old-1");
  EXPECT_EQ(problems.back().asset_key, changed);
}

TEST_F(FreeUp, AnIdIsOnePhonesOneListAndIdsAreHandledInTheOrderOfTheirPuts) {
  const std::string a = item("a", "aaa");
  const std::string b = item("b", "bbb");
  const Uuid first = *new_uuid();
  const Uuid second = *new_uuid();
  auto one = start_verification(registry(), owner_, first, {a, b}, 6);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->start_worker);
  // The total of 6 is what the caller passed in, 3 bytes for each item. The status is the full
  // starting state: nothing checked, no results and no remaining time.
  EXPECT_EQ(one->status, (VerificationStatus{first, Verification::State::queued, 0, 6, {}, {}}));
  // The same again: the same verification, no second worker.
  auto again = start_verification(registry(), owner_, first, {a, b}, 6);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->start_worker);
  EXPECT_EQ(again->status, one->status);

  const Uuid other = *new_uuid();
  // Returns the word "accepted" when the call wrongly succeeds, so the failure message shows what
  // happened.
  const auto conflict = [&](const Uuid& phone, std::vector<std::string> keys) {
    auto refused = start_verification(registry(), phone, first, std::move(keys), 0);
    return refused ? std::string("accepted") : refused.error().message();
  };
  // The same two keys in another order are another list.
  EXPECT_EQ(conflict(owner_, {b, a}), "that verification ID was used with another list of items");
  EXPECT_EQ(conflict(owner_, {a}), "that verification ID was used with another list of items");
  EXPECT_EQ(conflict(other, {a, b}), "that verification ID belongs to another phone");
  // Asking for or cancelling another phone's id looks like an unknown id. Only starting has to
  // admit that the id is taken, because it can't be used.
  EXPECT_EQ(verification_status(registry(), other, first).error().code(), "unknown_verification");
  EXPECT_EQ(cancel_verification(registry(), other, first).error().code(), "unknown_verification");

  auto queued = start_verification(registry(), owner_, second, {b}, 3);
  ASSERT_TRUE(queued);
  // No worker has run yet, but the first start already set the flag, so this one only joins the
  // queue.
  EXPECT_FALSE(queued->start_worker);
  std::vector<std::pair<Uuid, std::size_t>> seen;
  before_item = [&](const Uuid& id, std::size_t position) { seen.emplace_back(id, position); };
  verification_worker(state());
  // One worker run handles both ids, first in, first out, and finishes one list before the next.
  // Positions restart at 0 for each verification.
  EXPECT_EQ(seen, (std::vector<std::pair<Uuid, std::size_t>>{{first, 0}, {first, 1}, {second, 0}}));
  EXPECT_EQ(verification_status(registry(), owner_, second)->state, Verification::State::done);
  // The worker left: the next new verification starts one.
  auto later = start_verification(registry(), owner_, *new_uuid(), {}, 0);
  // An empty list is accepted as well. A new worker is asked for because the last one cleared the
  // flag when it found the queue empty.
  EXPECT_TRUE(later && later->start_worker);
}

TEST_F(FreeUp, ACancelDuringARunLeavesNoFurtherResult) {
  const std::string a = item("a", "aaa");
  const std::string b = item("b", "bbb");
  const Uuid id = *new_uuid();
  // The first key is listed again at the end. If the run went on after the cancel, position 2
  // would show up below.
  ASSERT_TRUE(start_verification(registry(), owner_, id, {a, b, a}, 0));
  std::vector<std::size_t> positions;
  before_item = [&](const Uuid& running, std::size_t position) {
    positions.push_back(position);
    if (position == 1) {
      // The hook runs on the worker's thread and the cancel locks the registry's mutex, which
      // isn't recursive. This works only because the worker doesn't hold that mutex when it calls
      // the hook.
      EXPECT_TRUE(cancel_verification(registry(), owner_, running));
    }
  };
  log::Capture capture;
  verification_worker(state());
  // Abandoned before the second item's first file.
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(capture.contains("a phone cancelled its verification"));
  EXPECT_EQ(verification_status(registry(), owner_, id).error().code(), "unknown_verification");
  std::lock_guard lock(registry().mutex);
  EXPECT_TRUE(registry().verifications.empty());
  // The flag has to be cleared after an abandoned run too, or no later verification would get a
  // worker.
  EXPECT_FALSE(registry().worker_running);
}

TEST_F(FreeUp, ADoneVerificationIsKeptForTenMinutes) {
  // A clock moved by hand, captured by reference and set before the registry is first used, so
  // that every time in it comes from the same clock.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  registry().clock = [&] { return now; };
  const Uuid id = *new_uuid();
  // Time stands still during the run, so the full 600 seconds are left. An empty list is enough to
  // get a finished verification.
  EXPECT_EQ(verify({}, id).valid_for_s, 600u);
  // Moves the clock on for one call and then back, so each check is measured from the moment of
  // finishing. Only an expired look has a lasting effect, since it removes the record.
  const auto valid_for = [&](std::chrono::milliseconds later) -> std::optional<std::uint64_t> {
    const auto saved = now;
    now += later;
    auto status = verification_status(registry(), owner_, id);
    now = saved;
    if (!status) {
      EXPECT_EQ(status.error().code(), "unknown_verification");
      return std::nullopt;
    }
    return status->valid_for_s;
  };
  // After 0.3 seconds 599.7 are left, and after one second exactly 599, so both give 599. One
  // millisecond before the end the answer is 0, yet the verification is still there; at 600
  // seconds it is gone.
  EXPECT_EQ(valid_for(std::chrono::milliseconds(300)), 599u);
  EXPECT_EQ(valid_for(std::chrono::milliseconds(1000)), 599u);
  EXPECT_EQ(valid_for(std::chrono::milliseconds(599'999)), 0u);
  EXPECT_EQ(valid_for(std::chrono::seconds(600)), std::nullopt);
  // Forgotten for good once a call saw it expired.
  EXPECT_EQ(valid_for(std::chrono::seconds(0)), std::nullopt);
}

TEST_F(FreeUp, APhoneHoldsABoundedNumberOfVerifications) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  registry().clock = [&] { return now; };
  // Done ones, a second apart: the first is the oldest.
  std::vector<Uuid> done;
  // Fills the phone's 16 places with finished verifications. The clock moves on 16 seconds in all,
  // far below the 600 at which they would expire instead of being pushed out.
  for (std::size_t i = 0; i < kMaxVerificationsPerPhone; ++i) {
    done.push_back(*new_uuid());
    verify({}, done.back());
    now += std::chrono::seconds(1);
  }
  // One more drops the oldest done one, and only it.
  const Uuid next = *new_uuid();
  // Stays queued, because no worker is run after it. The phone now holds 15 finished ones and this
  // one.
  ASSERT_TRUE(start_verification(registry(), owner_, next, {}, 0));
  EXPECT_FALSE(verification_status(registry(), owner_, done.front()));
  for (std::size_t i = 1; i < done.size(); ++i) {
    EXPECT_TRUE(verification_status(registry(), owner_, done[i]));
  }
  EXPECT_TRUE(verification_status(registry(), owner_, next));

  // Another phone has a bound of its own.
  const Uuid other = *new_uuid();
  // Passes although the first phone is at its limit, because only the caller's own verifications
  // are counted.
  EXPECT_TRUE(start_verification(registry(), other, *new_uuid(), {}, 0));

  // With none done, a new one is refused and the held ones stay.
  std::vector<Uuid> queued;
  {
    // Turns the finished records back into unfinished ones by hand. The queue is left alone, as
    // the limit is counted from the map only.
    std::lock_guard lock(registry().mutex);
    for (auto& [id, verification] : registry().verifications) {
      if (verification.device_id == owner_) {
        verification.done_at.reset();
        verification.state = Verification::State::queued;
      }
    }
  }
  // All 16 are unfinished now, so there is nothing to drop. A refusal must not cost the phone a
  // verification that is still waiting.
  auto refused = start_verification(registry(), owner_, *new_uuid(), {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "conflict");
  EXPECT_EQ(refused.error().message(),
            "this phone has 16 verifications under way; wait for one to finish");
  EXPECT_TRUE(verification_status(registry(), owner_, next));
}

TEST_F(FreeUp, ALibraryRenamedAwayDuringARunMakesTheRestUnavailable) {
  const std::string a = item("a", "aaa");
  const std::string b = item("b", "bbb");
  const std::string c = item("c", "ccc");
  const fs::path root = served_.library().root();
  const fs::path away = root.string() + "-away";
  // Moves the whole library away just before the second item, after the first one has been read in
  // full.
  before_item = [&](const Uuid&, std::size_t position) {
    if (position == 1) {
      fs::rename(root, away);
    }
  };
  const VerificationStatus status = verify({a, b, c});
  // Put back before the checks, so that the library is at its place again for the fixture's
  // clean-up.
  fs::rename(away, root);
  EXPECT_EQ(status.state, Verification::State::done);
  EXPECT_EQ(status.results.at(a).result, Result::verified);
  // The files are out of reach, not known to be lost, so the result must be unavailable and not
  // missing. The verification still finishes, with an entry for each remaining item.
  EXPECT_EQ(status.results.at(b), simple(Result::unavailable));
  EXPECT_EQ(status.results.at(c), simple(Result::unavailable));
  // Only "aaa" was read, which is 3 bytes.
  EXPECT_EQ(status.checked_bytes, 3u);
}

TEST_F(FreeUp, BusyWhileAVerificationIsQueuedRunningOrKept) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Expiry follows this clock, so the ten minutes pass without waiting.
  registry().clock = [&] { return now; };
  const auto busy = [&] {
    return state().busy_reason(std::chrono::seconds(0), std::chrono::seconds(0));
  };
  EXPECT_EQ(busy(), std::nullopt);
  const std::string a = item("a", "aaa");
  const Uuid id = *new_uuid();
  ASSERT_TRUE(start_verification(registry(), owner_, id, {a}, 3));
  EXPECT_EQ(busy(), "a phone is freeing up space");
  std::optional<std::string_view> while_running;
  // Asked from inside the run. busy_reason() looks at the registry, so this also needs the worker
  // not to hold the mutex at that moment.
  before_item = [&](const Uuid&, std::size_t) { while_running = busy(); };
  verification_worker(state());
  ASSERT_TRUE(while_running);
  // Either sentence is right here: the worker's file work is counted together with the upload
  // checks, so that reason may be found first.
  EXPECT_TRUE(*while_running == "a phone is freeing up space" ||
              *while_running == "a phone's new files are being checked")
      << *while_running;
  // The worker has left, but the finished verification is still kept, and that alone counts as
  // busy until its 600 seconds are over.
  EXPECT_EQ(busy(), "a phone is freeing up space");
  now += std::chrono::seconds(599);
  EXPECT_EQ(busy(), "a phone is freeing up space");
  now += std::chrono::seconds(1);
  EXPECT_EQ(busy(), std::nullopt);
}

TEST_F(FreeUp, FreedItemsCountOnlyThisPhonesStoredOnesAndTakeOneChangeNumberEach) {
  const Uuid other = *new_uuid();
  const std::string mine = item("mine", "mine");
  const std::string second = item("second", "second");
  const std::string others = item("others", "others", true, true, other);
  const std::string pending = item("pending", "pending");
  run_sql(state(), "UPDATE assets SET state = 'pending' WHERE asset_key = '" + pending + "'");
  const std::string unknown(64, 'f');
  const auto seq_of = [&](const std::string& key) {
    return query_int(state(), "SELECT seq FROM assets WHERE asset_key = '" + key + "'");
  };
  const auto counter = [&] {
    return query_int(state(), "SELECT value FROM counters WHERE name = 'seq'");
  };
  // Change numbers are compared with the starting value, since storing the items has already used
  // some.
  const std::int64_t before = counter();
  const std::int64_t others_seq = seq_of(others);
  const auto freed = [&](const std::vector<std::string>& keys) {
    return with_store(state(),
                      [&](store::Store& store) { return store::mark_freed(store, owner_, keys); });
  };
  // "mine" twice and "second" once make 3: repeats are counted. The other phone's item, the
  // pending one and the unknown key are not.
  EXPECT_EQ(freed({mine, others, pending, unknown, mine, second}), 3u);
  // Only two items changed, so only two numbers are used, given out in list order. The repeat of
  // "mine" takes none.
  EXPECT_EQ(counter(), before + 2);
  EXPECT_EQ(seq_of(mine), before + 1);
  EXPECT_EQ(seq_of(second), before + 2);
  EXPECT_EQ(seq_of(others), others_seq);
  EXPECT_EQ(query_int(state(), "SELECT COUNT(*) FROM assets WHERE freed_at IS NOT NULL"), 2);
  EXPECT_EQ(state().freed_item_count(), 2u);
  // Again: the same count, nothing changed.
  EXPECT_EQ(freed({mine, second}), 2u);
  EXPECT_EQ(counter(), before + 2);
  EXPECT_EQ(freed({}), 0u);
}

TEST_F(FreeUp, TheRoutesOverHttp) {
  const std::string a = item("a", "aaa");
  // Fixed text in canonical form, because it goes straight into the URL and is compared in the
  // answer.
  const std::string id = "0b7e4a35-4ac5-4d3b-9f0f-6e3f0b7d9a11";
  glimmerbox_test::SimulatedPhone other = served_.paired_phone();
  const auto keys = [](const std::vector<std::string>& list) {
    return json::dump_compact(json::Json{{"asset_keys", list}});
  };
  const auto put = [&](glimmerbox_test::SimulatedPhone& phone, const std::string& body) {
    return *phone.request("PUT", "/v2/verifications/" + id, body);
  };

  auto started = put(*phone_, keys({a}));
  ASSERT_EQ(started.status(), 200) << started.body;
  // The phone sends only keys; the total of 3 is the stored size of "aaa". The state is "queued"
  // however fast the worker is, because the answer was taken when the verification was queued. The
  // doubled braces are fmt's escape for single ones.
  EXPECT_EQ(started.body, fmt::format(R"({{"verification_id":"{}","state":"queued",)"
                                      R"("checked_bytes":0,"total_bytes":3,"results":{{}},)"
                                      R"("valid_for_s":null}})",
                                      id));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  json::OrderedJson status;
  // Here the server runs the worker itself, so the test asks until it is done. The 20-second
  // deadline stops a stuck worker from hanging the test, and the checks after the loop then fail.
  do {
    auto got = phone_->request("GET", "/v2/verifications/" + id);
    ASSERT_EQ(got->status(), 200) << got->body;
    status = answer_of(*got);
  } while (status["state"] != "done" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status["results"][a]["result"], "verified");
  EXPECT_EQ(status["checked_bytes"], 3);

  // The same item listed twice is another list, even though the verification under this id is
  // already done.
  EXPECT_EQ(put(*phone_, keys({a, a})).api_error()->message,
            "that verification ID was used with another list of items");
  EXPECT_EQ(put(other, keys({a})).status(), 409);
  EXPECT_EQ(other.request("GET", "/v2/verifications/" + id)->api_error()->code,
            "unknown_verification");
  EXPECT_EQ(other.request("POST", "/v2/verifications/" + id + "/cancel")->status(), 404);
  // The same digits without hyphens are refused as malformed, not converted to the usual form and
  // looked up.
  EXPECT_EQ(phone_->request("GET", "/v2/verifications/0b7e4a354ac54d3b9f0f6e3f0b7d9a11")
                ->api_error()
                ->message,
            "not a canonical UUID: 0b7e4a354ac54d3b9f0f6e3f0b7d9a11");
  auto cancelled = phone_->request("POST", "/v2/verifications/" + id + "/cancel");
  EXPECT_EQ(cancelled->body, R"({"cancelled":true})");
  EXPECT_EQ(phone_->request("GET", "/v2/verifications/" + id)->status(), 404);

  // Repeats count here too, so one item sent twice is recorded as 2.
  auto freed = phone_->request("POST", "/v2/assets/freed", keys({a, a}));
  EXPECT_EQ(freed->body, R"({"recorded":2})");

  // 501 keys: the PUT refuses them before the library is asked, the freed route after.
  std::vector<std::string> many(501, a);
  // The earlier verification under this id was cancelled, so the refusal can only come from the
  // number of keys.
  EXPECT_EQ(phone_->request("PUT", "/v2/verifications/" + id, keys(many))->api_error()->message,
            "at most 500 items at a time");
  auto open_freed = phone_->request("POST", "/v2/assets/freed", keys(many));
  EXPECT_EQ(open_freed->status(), 400);
  EXPECT_EQ(open_freed->api_error()->message, "at most 500 items at a time");
  // From here on the two routes differ: the PUT still answers 400 for too many keys, while the
  // freed route finds the library closed first and answers 503.
  served_.close_library(LibraryAvailability{LibraryAvailability::Away{"now", "gone"}});
  auto closed_put = phone_->request("PUT", "/v2/verifications/" + id, keys(many));
  EXPECT_EQ(closed_put->status(), 400);
  EXPECT_EQ(closed_put->api_error()->message, "at most 500 items at a time");
  auto closed_freed = phone_->request("POST", "/v2/assets/freed", keys(many));
  EXPECT_EQ(closed_freed->status(), 503);
  EXPECT_EQ(closed_freed->api_error()->code, "library_unavailable");
}

TEST(DebugLogs, BatchesGoToThePhonesLogWhileTheLibraryIsAwayToo) {
  glimmerbox_test::TempDir dir;
  ServerConfig config;
  // Lies outside the library's root, which is why the log can still be written once the library
  // has been moved or closed.
  config.phone_logs_dir = dir / "state" / "phone-logs";
  ServedLibrary served(config);
  glimmerbox_test::SimulatedPhone phone = served.paired_phone();
  const fs::path log = *config.phone_logs_dir / (phone.device_id() + ".log");

  // A batch of exactly the limit, 1048576 bytes, is accepted. The answer counts the bytes sent,
  // without the newline that ends the batch in the file.
  auto whole = phone.request("POST", "/v2/debug/logs", std::string(kMaxLogBatchBytes, 'a'));
  EXPECT_EQ(whole->body, R"({"bytes":1048576})");
  EXPECT_TRUE(
      glimmerbox_test::read_file(log).ends_with(std::string(kMaxLogBatchBytes, 'a') + "\n"));
  // One byte over the limit is refused as a whole with 413, not cut short.
  auto over = phone.request("POST", "/v2/debug/logs", std::string(kMaxLogBatchBytes + 1, 'a'));
  EXPECT_EQ(over->status(), 413);
  EXPECT_EQ(over->api_error()->message, "log batch too large");

  const fs::path root = served.library().root();
  // First the library's folder disappears while the server still has it open, then the library is
  // closed. Logging must work in both situations.
  fs::rename(root, root.string() + "-away");
  auto renamed = phone.request("POST", "/v2/debug/logs", "while renamed\n");
  // "while renamed" and its newline make 14 bytes. "while closed" below is 12 bytes without one,
  // and the file still ends it with a newline.
  EXPECT_EQ(renamed->body, R"({"bytes":14})");
  served.close_library(LibraryAvailability{LibraryAvailability::Away{"now", "gone"}});
  auto closed = phone.request("POST", "/v2/debug/logs", "while closed");
  EXPECT_EQ(closed->body, R"({"bytes":12})");
  fs::rename(root.string() + "-away", root);
  const std::string content = glimmerbox_test::read_file(log);
  // Accepts either batch as the last one. The two searches that follow are what prove both were
  // written, each right after a "---" line.
  EXPECT_TRUE(content.ends_with("---\nwhile renamed\n" + std::string()) ||
              content.ends_with("---\nwhile closed\n"))
      << content.substr(kMaxLogBatchBytes);
  EXPECT_NE(content.find("---\nwhile renamed\n"), std::string::npos);
  EXPECT_NE(content.find("---\nwhile closed\n"), std::string::npos);
}

TEST(DebugLogs, WithoutAFolderEveryBatchIsRefused) {
  ServedLibrary served;
  ASSERT_FALSE(served.state().config->phone_logs_dir);
  glimmerbox_test::SimulatedPhone phone = served.paired_phone();
  // Zero bytes and one byte over the limit get the same 404, so the disabled log is noticed before
  // the size is judged. Otherwise the second would be a 413.
  for (const std::size_t size : {std::size_t{0}, std::size_t{kMaxLogBatchBytes + 1}}) {
    auto refused = phone.request("POST", "/v2/debug/logs", std::string(size, 'a'));
    EXPECT_EQ(refused->status(), 404);
    EXPECT_EQ(refused->api_error()->message, "debug logging is disabled");
  }
}

}  // namespace
}  // namespace glimmerbox_core::server
