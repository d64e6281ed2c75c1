// Previews made on the PC on a real served library: which items a pass takes, what it records
// for made and failed items, how it gives way to phones and to a library that goes away, and how
// the thread stops. Decoding is the real one where a test needs pictures, else a seam.

#include "core/src/server/library/pc_previews.h"
#include "core/src/server/serving.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/src/hash.h"
#include "core/src/server/pc_media/test_media.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server::pc_previews {
namespace {

namespace fs = std::filesystem;
namespace media = glimmerbox_test::media;
using pc_media::JpegImage;
using pc_media::PreviewPair;
using pc_media::ReadError;
using pc_media::ReadResult;

// The test program's media libraries, started on its main thread before the first test.
[[maybe_unused]] ::testing::Environment* const kMediaLibraries =
    ::testing::AddGlobalTestEnvironment(new media::MediaLibraries);

// The parse result is used unchecked, so the text has to be valid RFC 3339. Only its seconds value
// goes into the time.
UtcTime at(std::string_view text) {
  return UtcTime{parse_rfc3339(text)->seconds};
}
// The text form item() writes into stored_at, so a moment given to a test and the one in the index
// match to the second.
std::string text_of(UtcTime time) {
  return *format_rfc3339(time);
}

// Later than the fixed April and May dates below, so items stored then are well past
// kPcPreviewMinAge. A test that needs the age limit itself stores its item at this very moment.
constexpr std::string_view kNow = "2025-06-01T12:00:00Z";

// The bytes only begin like a JPEG and can't be shown as a picture. They are the same on each
// call, so a test can work out the thumbnail's hash beforehand, and the differing tails give the
// two images different hashes.
PreviewPair fake_pair() {
  const auto jpeg = [](std::string_view tail, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> bytes = {0xFF, 0xD8, 0xFF};
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return JpegImage{bytes, w, h};
  };
  return PreviewPair{jpeg("thumb", 40, 30), jpeg("preview", 160, 120)};
}

// Each test gets its own served library, phone and pass memory. Most tests call make_batch
// directly on the test's own thread, so every pass has a chosen time and a result to compare; only
// the tests that call start_pc_previews run the real worker, which keeps its own memory and clock.
class PcPreviews : public ::testing::Test {
 public:
  // Starting the media can fail, so it is kept in an optional and filled here. The assertion ends
  // the test before pass() could dereference an empty one.
  void SetUp() override {
    auto started = pc_media::PcMedia::start();
    ASSERT_TRUE(started) << started.error().display();
    media_.emplace(*std::move(started));
  }

  ServerState& state() { return served_.state(); }
  fs::path root() { return served_.library().root(); }

  // A stored item whose one file holds `content`, stored at `stored_at`.
  std::string item(std::string_view local_id, std::string_view content, UtcTime stored_at,
                   std::optional<std::string> filename = std::nullopt) {
    // The item is stored in the usual way first and only then given its moment directly in the
    // index. The SQL is put together as plain text, so a key must not hold a single quote.
    const std::string key =
        stored_item(state(), phone_, local_id, content, std::nullopt, std::move(filename));
    run_sql(state(), fmt::format("UPDATE assets SET stored_at = '{}' WHERE asset_key = '{}'",
                                 text_of(stored_at), key));
    return key;
  }

  // A pass at `now` with the seam, or the real decoder when none is given.
  PcPreviewPass pass(UtcTime now, const Decoder& decode = {}) {
    // stop_ stays false throughout the fixture, so it doesn't cut a pass short. memory_ is handed
    // to each pass of a test, so the cursor and the failure counts carry over from one call to the
    // next.
    return make_batch(state(), *media_, now, stop_, memory_, decode);
  }

  // A decoder that gives fake_pair() and remembers the paths it was given.
  Decoder recording() {
    // decoded_ keeps the order of the calls, which is how tests check the order of choice. videos_
    // goes by file name alone, so two files of one name in different folders would share an entry.
    // The decoder holds the fixture's address and must not outlive it.
    return [this](const fs::path& path, bool is_video) -> ReadResult<PreviewPair> {
      decoded_.push_back(path);
      videos_[path.filename().string()] = is_video;
      return fake_pair();
    };
  }

  std::int64_t count(const std::string& sql) { return query_int(state(), sql); }
  std::string text(const std::string& sql) {
    // Anything but exactly one row gives "?", so a failed query or an unexpected second row shows
    // up as a failed comparison. Queries with DISTINCT rely on this to prove that all rows agree.
    auto guard = lock_store(state());
    auto texts = store_of(*guard).select_texts(sql);
    return texts && texts->size() == 1 ? texts->front() : "?";
  }
  // As the window asks for them.
  StatusCounts counts() {
    // A failed count already fails the test here; the zeros returned after it only let the test go
    // on.
    auto counted = state().pc_preview_counts();
    EXPECT_TRUE(counted) << counted.error().message();
    return counted.value_or(StatusCounts{});
  }
  // Counts rows from the phone and from the PC alike: 2 means the PC's thumbnail and preview, 1 a
  // phone's thumbnail alone, 0 no image.
  std::int64_t derived_of(const std::string& key) {
    return count("SELECT COUNT(*) FROM derived WHERE asset_key = '" + key + "'");
  }

  // A phone's own thumbnail of its item made from `source_sha256`.
  void phone_sends_thumb(const std::string& key, const std::string& source_sha256) {
    // The pack is a four-byte length, highest byte first, then the JSON header, then the image
    // bytes. With a hash of 64 digits the header has 107 bytes, so the pack begins 00 00 00 6B.
    const std::string header =
        fmt::format(R"({{"height":30,"source_sha256":"{}","width":40}})", source_sha256);
    const auto n = static_cast<std::uint32_t>(header.size());
    std::string pack = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
    pack += header + std::string("\xff\xd8\xff", 3) + "the phone's own";
    // The helper takes the store lock itself, so a caller must not hold it. A decoder may call it
    // because a pass decodes with the store unlocked.
    auto guard = lock_store(state());
    ASSERT_TRUE(guard);
    auto stored = store::store_phone_derived(store_of(*guard), phone_, key,
                                             store::DerivedKind::Thumb, hash::bytes_of(pack));
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // Declared first and so destroyed last: the cursor in memory_ shares ownership of the store's
  // reader and lets go of it before the library is taken down.
  ServedLibrary served_;
  const Uuid phone_ = *new_uuid();
  std::optional<pc_media::PcMedia> media_;
  std::atomic<bool> stop_{false};
  PassMemory memory_;
  std::vector<fs::path> decoded_;
  std::map<std::string, bool> videos_;
};

// The age limit includes its end: at 12:09:59 the item stored at 12:00:00 is left alone, at
// 12:10:00 it is taken.
TEST_F(PcPreviews, AnItemIsTakenOnceItIsTenMinutesOld) {
  const UtcTime stored_at = at(kNow);
  const std::string key = item("IMG-1", "photo one", stored_at);
  // Recording the images must raise the item's change number, or whoever reads by change number
  // would miss them.
  const std::int64_t seq_before = count("SELECT seq FROM assets WHERE asset_key = '" + key + "'");

  EXPECT_EQ(pass(stored_at + std::chrono::minutes(10) - std::chrono::seconds(1), recording()),
            (PcPreviewPass{0, 0, false}));
  EXPECT_TRUE(decoded_.empty());

  EXPECT_EQ(pass(stored_at + std::chrono::minutes(10), recording()), (PcPreviewPass{1, 0, false}));
  ASSERT_EQ(decoded_.size(), 1u);
  EXPECT_GT(count("SELECT seq FROM assets WHERE asset_key = '" + key + "'"), seq_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM derived WHERE asset_key = '" + key +
                  "' AND made_by_pc = 1 AND modified_at IS NULL AND kind IN ('thumb', 'preview')"),
            2);
  // Success leaves a try as well, with no problem in it, so a row in this table alone doesn't mean
  // that the item failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pc_preview_tries WHERE asset_key = '" + key +
                  "' AND problem IS NULL"),
            1);
  // The files lie where their rows say, with the bytes decoded.
  const std::string preview_path =
      text("SELECT path FROM derived WHERE kind = 'preview' AND asset_key = '" + key + "'");
  // The length 10 is three marker bytes and the seven letters of "preview". The last escape ends
  // before the p because p is no hex digit.
  EXPECT_EQ(glimmerbox_test::read_file(root() / preview_path),
            std::string("\xff\xd8\xffpreview", 10));
  EXPECT_EQ(counts(), (StatusCounts{1, 0}));
}

// With one item a minute, the passes take items 19 to 12, then 11 to 4, then 3 to 0. The third
// finds four for a batch of eight, so it isn't full, and the fourth finds none.
TEST_F(PcPreviews, TwentyItemsAreTakenNewestFirstEightAtATime) {
  std::vector<std::string> keys;  // oldest first
  for (int n = 0; n < 20; ++n) {
    keys.push_back(item(fmt::format("IMG-{}", n), fmt::format("photo {}", n),
                        at("2025-05-01T00:00:00Z") + std::chrono::minutes(n)));
  }
  const UtcTime now = at(kNow);
  EXPECT_EQ(pass(now, recording()), (PcPreviewPass{8, 0, true}));
  for (int n = 12; n < 20; ++n) {
    EXPECT_EQ(derived_of(keys[n]), 2) << n;
  }
  EXPECT_EQ(pass(now, recording()), (PcPreviewPass{8, 0, true}));
  EXPECT_EQ(derived_of(keys[4]), 2);
  EXPECT_EQ(derived_of(keys[3]), 0);
  EXPECT_EQ(pass(now, recording()), (PcPreviewPass{4, 0, false}));
  EXPECT_EQ(pass(now, recording()), (PcPreviewPass{0, 0, false}));
  // Twenty decodes for twenty items: none was read twice.
  EXPECT_EQ(decoded_.size(), 20u);
  EXPECT_EQ(counts(), (StatusCounts{20, 0}));
}

// Guards the cursor's shortcut. A choice that simply went on below the last place, item 12 at
// 00:12:00, would miss whatever has since appeared above it.
TEST_F(PcPreviews, APassGoingOnFromTheLastOnesPlaceStillTakesTheNewestItemsFirst) {
  std::vector<std::string> keys;  // oldest first
  for (int n = 0; n < 20; ++n) {
    keys.push_back(item(fmt::format("IMG-{}", n), fmt::format("photo {}", n),
                        at("2025-05-01T00:00:00Z") + std::chrono::minutes(n)));
  }
  const std::string back = item("IMG-BACK", "the removed photo", at("2025-05-01T00:30:00Z"));
  // Removed before the first pass, so that pass takes items 19 to 12 although this one has the
  // newest time.
  ASSERT_TRUE(state().remove_items({back}));
  const UtcTime now = at(kNow);
  EXPECT_EQ(pass(now, recording()), (PcPreviewPass{8, 0, true}));
  EXPECT_EQ(derived_of(keys[12]), 2);

  // Behind the place the first pass left off: an item restored, one stored since with an older
  // time, and a phone's thumbnail for an item not yet made.
  ASSERT_EQ(state().restore_items({back}), 1u);
  const std::string late = item("IMG-LATE", "the late photo", at("2025-05-01T00:12:30Z"));
  phone_sends_thumb(keys[11], hash::sha256_hex("photo 11"));

  // The batch is the restored item (00:30:00), the late one (00:12:30) and items 10 to 5. Item 11
  // is passed over because its phone's thumbnail has come.
  EXPECT_EQ(pass(now, recording()), (PcPreviewPass{8, 0, true}));
  EXPECT_EQ(derived_of(back), 2);
  EXPECT_EQ(derived_of(late), 2);
  EXPECT_EQ(derived_of(keys[11]), 1);
  EXPECT_EQ(derived_of(keys[5]), 2);
  EXPECT_EQ(derived_of(keys[4]), 0);
  EXPECT_EQ(pass(now, recording()), (PcPreviewPass{5, 0, false}));
  EXPECT_EQ(pass(now, recording()), (PcPreviewPass{0, 0, false}));
  // 8 + 8 + 5: the twenty items without item 11, and the restored and the late one.
  EXPECT_EQ(decoded_.size(), 21u);
}

TEST_F(PcPreviews, TheEditedFileIsDecodedBeforeTheOriginal) {
  const std::string key = item("IMG-1", "the original", at("2025-05-01T00:00:00Z"));
  // A second stored file of the item, as its edited version.
  const std::string edited = "the edited version";
  const std::string edited_sha = hash::sha256_hex(edited);
  fs::create_directories(root() / "edits");
  std::ofstream(root() / "edits" / "edited.jpg", std::ios::binary) << edited;
  // The edited version is built by hand in three parts that must agree: the file on disk, the blob
  // row with its library-relative path, and the resource row that ties the hash to the item with
  // the role 'edited'.
  run_sql(state(), fmt::format("INSERT INTO blobs (sha256, size, state, path, verified_at, "
                               "stored_at) VALUES ('{}', {}, 'stored', 'edits/edited.jpg', '{}', "
                               "'{}')",
                               edited_sha, edited.size(), kNow, kNow));
  run_sql(state(), fmt::format("INSERT INTO resources (asset_key, sha256, role, size, filename, "
                               "added_at) VALUES ('{}', '{}', 'edited', {}, 'edited.jpg', '{}')",
                               key, edited_sha, edited.size(), kNow));
  // A video and a live photo beside it: only the video takes the video path.
  const std::string video = item("VID-1", "a video", at("2025-04-01T00:00:00Z"));
  const std::string live = item("LIVE-1", "a live photo", at("2025-04-02T00:00:00Z"));
  run_sql(state(), "UPDATE assets SET media_type = 'video' WHERE asset_key = '" + video + "'");
  run_sql(state(), "UPDATE assets SET media_type = 'live_photo' WHERE asset_key = '" + live + "'");

  // Newest first gives the edited photo of 1 May, the live photo of 2 April and the video of 1
  // April, which is what the indexes into decoded_ below count on.
  EXPECT_EQ(pass(at(kNow), recording()).made, 3u);
  ASSERT_EQ(decoded_.size(), 3u);
  EXPECT_EQ(decoded_[0], root() / "edits" / "edited.jpg");
  EXPECT_EQ(text("SELECT DISTINCT source_sha256 FROM derived WHERE asset_key = '" + key + "'"),
            edited_sha);
  EXPECT_EQ(text("SELECT source_sha256 FROM pc_preview_tries WHERE asset_key = '" + key + "'"),
            edited_sha);
  EXPECT_EQ(videos_[decoded_[1].filename().string()], false);  // the live photo, newer
  EXPECT_EQ(videos_[decoded_[2].filename().string()], true);   // the video
}

TEST_F(PcPreviews, AnItemThatCantBeDecodedIsTriedOnceAndLeavesTheCountWithAPhonesImage) {
  const std::string key = item("IMG-1", "not a picture at all", at("2025-05-01T00:00:00Z"));
  const std::string sha = text("SELECT sha256 FROM resources WHERE asset_key = '" + key + "'");
  EXPECT_EQ(pass(at(kNow)), (PcPreviewPass{0, 1, false}));  // the real decoder
  const std::string problem =
      text("SELECT problem FROM pc_preview_tries WHERE asset_key = '" + key + "'");
  EXPECT_TRUE(problem.starts_with("no decoder for this file: ")) << problem;
  EXPECT_EQ(counts(), (StatusCounts{0, 1}));

  // The recording decoder would succeed with any file, so an empty pass shows that the item isn't
  // chosen again, not that it failed again.
  EXPECT_EQ(pass(at(kNow), recording()), (PcPreviewPass{0, 0, false}));
  EXPECT_TRUE(decoded_.empty());

  phone_sends_thumb(key, sha);
  EXPECT_EQ(counts(), (StatusCounts{0, 0}));
}

TEST_F(PcPreviews, DamagedPhotosAreTriedOnceWithTheirProblemAndGetNoImages) {
  std::vector<std::string> keys;
  for (const media::HostileFile& file : media::damaged_photos()) {
    keys.push_back(item(file.name, file.bytes, at("2025-05-01T00:00:00Z"), file.name));
  }
  // The 2 here and in the counts below is the number of files damaged_photos() gives; it has to
  // change with that list.
  EXPECT_EQ(pass(at(kNow)), (PcPreviewPass{0, 2, false}));  // the real decoder
  for (const std::string& key : keys) {
    const std::string problem =
        text("SELECT problem FROM pc_preview_tries WHERE asset_key = '" + key + "'");
    EXPECT_TRUE(problem.starts_with("decoding the photo: ")) << problem;
    EXPECT_EQ(derived_of(key), 0);
  }
  EXPECT_EQ(pass(at(kNow), recording()), (PcPreviewPass{0, 0, false}));
  EXPECT_TRUE(decoded_.empty());
  EXPECT_EQ(counts(), (StatusCounts{0, 2}));
}

TEST_F(PcPreviews, APhonesImageThatArrivesDuringTheDecodeIsKeptAndNothingIsWritten) {
  const std::string key = item("IMG-1", "photo one", at("2025-05-01T00:00:00Z"));
  const std::string sha = text("SELECT sha256 FROM resources WHERE asset_key = '" + key + "'");
  // The decoder plays the phone: it stores a thumbnail after the item was chosen and before its
  // store step, the only gap in which the two can cross. The store step has to look again rather
  // than trust the choice.
  const auto phone_first = [&](const fs::path&, bool) -> ReadResult<PreviewPair> {
    phone_sends_thumb(key, sha);
    return fake_pair();
  };
  EXPECT_EQ(pass(at(kNow), phone_first), (PcPreviewPass{0, 0, false}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM derived WHERE made_by_pc = 1"), 0);
  EXPECT_EQ(derived_of(key), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pc_preview_tries"), 0);
  std::size_t files = 0;
  // Walking the folder itself also catches files written without a row, which the query on derived
  // can't see.
  for (const auto& entry : fs::recursive_directory_iterator(root() / ".glimmerbox" / "thumbs")) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);  // the phone's thumbnail only
}

// A missing file must not be blamed on the item when the whole library is gone, or unplugging a
// drive would mark good photos as tried for good.
TEST_F(PcPreviews, ALibraryRenamedAwayDuringTheDecodeRecordsNothing) {
  const std::string key = item("IMG-1", "photo one", at("2025-05-01T00:00:00Z"));
  const fs::path away = root().string() + "-away";
  const auto gone = [&](const fs::path& path, bool) -> ReadResult<PreviewPair> {
    fs::rename(root(), away);
    return std::unexpected(
        ReadError::Io{path, std::make_error_code(std::errc::no_such_file_or_directory)});
  };
  EXPECT_EQ(pass(at(kNow), gone), (PcPreviewPass{0, 0, false}));
  fs::rename(away, root());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pc_preview_tries"), 0);
  EXPECT_EQ(derived_of(key), 0);

  // Gone between the decode and the store step: no try either, and no count towards one.
  const auto gone_after = [&](const fs::path&, bool) -> ReadResult<PreviewPair> {
    fs::rename(root(), away);
    return fake_pair();
  };
  // As many passes as would earn a try if these failures counted. The folder is renamed back each
  // time, since a pass that finds no library never reaches the decoder.
  for (int n = 0; n < kStoreFailuresBeforeTry; ++n) {
    EXPECT_EQ(pass(at(kNow), gone_after), (PcPreviewPass{0, 0, false}));
    fs::rename(away, root());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pc_preview_tries"), 0);

  EXPECT_EQ(pass(at(kNow), recording()), (PcPreviewPass{1, 0, false}));
}

TEST_F(PcPreviews, ItemsWithoutADecodableFileDontHoldUpOlderItems) {
  const std::string older = item("IMG-OLD", "the older photo", at("2025-04-01T00:00:00Z"));
  // Eight is a whole batch, all newer than the photo. If items with only a live video were chosen,
  // they would fill each batch and the photo would never get its turn.
  for (int n = 0; n < 8; ++n) {
    const std::string key = item(fmt::format("LIVE-{}", n), fmt::format("motion {}", n),
                                 at("2025-05-01T00:00:00Z") + std::chrono::minutes(n));
    run_sql(state(), "UPDATE resources SET role = 'live_video' WHERE asset_key = '" + key + "'");
  }
  EXPECT_EQ(pass(at(kNow), recording()), (PcPreviewPass{1, 0, false}));
  EXPECT_EQ(derived_of(older), 2);
  // The one try is the older photo's; the others are left out by the choice and get no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pc_preview_tries"), 1);
}

// A failed store step ends the pass, so the older photo waits behind the newer one. Passes one and
// two record nothing, the third records the try, and the fourth reaches the older photo.
TEST_F(PcPreviews, AnItemWhoseStoreStepAlwaysFailsGetsItsTryAfterTheThirdPass) {
  const std::string older = item("IMG-OLD", "the older photo", at("2025-04-01T00:00:00Z"));
  const std::string stuck = item("IMG-NEW", "the newer photo", at("2025-05-01T00:00:00Z"));
  // Another file already lies under the name of its thumbnail.
  const auto name = store::derived_path(stuck, store::DerivedKind::Thumb,
                                        hash::sha256_hex(fake_pair().thumb.bytes));
  ASSERT_TRUE(name);
  fs::create_directories((root() / *name).parent_path());
  std::ofstream(root() / *name, std::ios::binary) << "other bytes";

  for (int n = 1; n < kStoreFailuresBeforeTry; ++n) {
    EXPECT_EQ(pass(at(kNow), recording()), (PcPreviewPass{0, 0, false})) << n;
    EXPECT_EQ(count("SELECT COUNT(*) FROM pc_preview_tries"), 0);
  }
  EXPECT_EQ(pass(at(kNow), recording()), (PcPreviewPass{0, 1, false}));
  const std::string problem =
      text("SELECT problem FROM pc_preview_tries WHERE asset_key = '" + stuck + "'");
  EXPECT_NE(problem.find("holds different bytes than its name says"), std::string::npos) << problem;
  EXPECT_EQ(pass(at(kNow), recording()), (PcPreviewPass{1, 0, false}));
  EXPECT_EQ(derived_of(older), 2);
  EXPECT_EQ(counts(), (StatusCounts{1, 1}));
}

TEST_F(PcPreviews, TheThreadMakesRealPreviewsAndStopsPromptlyDuringItsWait) {
  const media::Picture upright = media::marked_picture(120, 60);
  const std::string key = stored_item(state(), phone_, "IMG-1", media::tagged_jpeg(upright, 6),
                                      std::nullopt, "IMG_0001.JPG");
  // The thread goes by the real clock, so kNow is no use here; eleven minutes ago is just past the
  // limit. This comes before the thread starts, because a first pass that found nothing would be
  // followed by the long wait.
  run_sql(state(), fmt::format("UPDATE assets SET stored_at = '{}'",
                               text_of(UtcTime(std::chrono::system_clock::now()) -
                                       std::chrono::minutes(11))));
  auto thread = serving::start_pc_previews(state());
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_TRUE(*thread);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (derived_of(key) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(derived_of(key), 2);
  EXPECT_EQ(text("SELECT width || 'x' || height FROM derived WHERE kind = 'preview'"), "120x60");

  // The pass is over and the thread waits: dropping the handle ends it well within its wait.
  const auto before = std::chrono::steady_clock::now();
  thread->reset();
  // The bound is half of 60 steps of one second, 30 seconds. A thread that looked at its flag only
  // after the whole wait would go past it.
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            kPcPreviewWaitSteps * kPcPreviewWaitStep / 2);
}

// Shows that the choice doesn't hold the store lock: the worker is held inside it while a phone
// asks for a page that needs the store.
TEST_F(PcPreviews, APhonesFeedPageIsAnsweredWhileTheWorkerIsInsideItsChoice) {
  for (int n = 0; n < 3; ++n) {
    (void)item(fmt::format("IMG-{}", n), fmt::format("photo {}", n),
               at("2025-05-01T00:00:00Z") + std::chrono::minutes(n));
  }
  glimmerbox_test::SimulatedPhone phone = served_.paired_phone();

  // The worker stops inside its choice until the phone's page has come.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  set_choice_seam([&] {
    // Only the first choice stops here. A promise can be set just once, so a later choice setting
    // it again would throw on the worker's thread.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  });
  // The seam refers to locals of this test. Declared after them and before the thread, this guard
  // runs once the thread has ended and while they still exist, on an early return too.
  struct Unseam {
    ~Unseam() { set_choice_seam({}); }
  } unseam;
  auto thread = serving::start_pc_previews(state());
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_TRUE(*thread);
  const auto entered_in_time = entered.get_future().wait_for(std::chrono::seconds(30));
  if (entered_in_time != std::future_status::ready) {
    // Released before returning, or a worker that arrived late would wait in the seam for ever and
    // the thread's handle could not finish.
    release.set_value();
    FAIL() << "the worker never reached its choice";
  }

  auto page = std::async(std::launch::async, [&] {
    return phone.request("POST", "/v2/library/changes", R"({"since": 0})");
  });
  const auto answered = page.wait_for(std::chrono::seconds(10));
  // The answer is noted first and the worker released before the assertion. Returning with the
  // worker still held would hang, as both the thread and the request are waited for on the way
  // out.
  release.set_value();
  ASSERT_EQ(answered, std::future_status::ready)
      << "the phone's page waited for the worker's choice";
  const auto feed = page.get();
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->http.status, 200) << feed->body;
  EXPECT_EQ((*json::parse(feed->body))["assets"].size(), 3u) << feed->body;
  thread->reset();
}

}  // namespace
}  // namespace glimmerbox_core::server::pc_previews
