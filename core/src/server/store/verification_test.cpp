/*
 * Takes uploads through sealing, chunks, hashing and recording, then compares the rows in the
 * database with the files on disk. A check comes out of the seal or the last chunk, goes to
 * hash_staging_file, and its result goes to verify_upload. Between those steps the tests change
 * the file, the upload's state or the library folder, to stand for what can happen while the lock
 * is free. Some hand the upload to begin_verification a second time, as a later check would take
 * it up.
 */
#include "core/src/server/store/verification.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/store/files_fixture.h"
#include "tests/support/file_calls.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;

class VerificationTest : public FilesTest {
 protected:
  // The tests seal with chunks of 4 bytes, far below the 8 MiB minimum of the default limits, so
  // contents of ten characters can span several chunks.
  void SetUp() override { use_small_limits(); }

  // Seals and sends every chunk of the file; gives the check that the last step started.
  UploadCheck complete(const Uuid& phone, const Uuid& upload_id, std::string_view content,
                       std::optional<std::string> claimed = std::nullopt) {
    const std::uint64_t size = content.size();
    // The chunk count is rounded up: 10 bytes give (10 + 3) / 4 = 3 chunks, of 4, 4 and 2 bytes. A
    // claimed hash replaces the true one in the seal only; the pieces below still carry their own
    // correct hashes, so a wrong claim comes to light only when the whole file is hashed.
    const Seal seal{size, 4, (size + 3) / 4, claimed.value_or(hash::sha256_hex(content))};
    auto sealed = ok(seal_upload(store(), phone, upload_id, seal));
    // Content without bytes has no chunks, so the loop never runs and the seal's own answer is the
    // only place a check can come from.
    std::optional<UploadCheck> check = sealed.check;
    for (std::uint64_t i = 0; i * 4 < size; ++i) {
      const auto piece = content.substr(i * 4, 4);
      auto chunk = ok(
          receive_chunk(store(), phone, upload_id, i, 4, hash::sha256_hex(piece), bytes_of(piece)));
      if (chunk.check) {
        check = chunk.check;
      }
    }
    // ASSERT_TRUE can't be used in a function that returns a value, so a missing check is reported
    // here and the test goes on with an empty one.
    EXPECT_TRUE(check);
    return check.value_or(UploadCheck{});
  }
  UploadState state_of(const Uuid& upload_id) {
    auto row = ok(upload_row(store(), upload_id));
    // A missing row reads as failed, so it can't pass for an upload that is verified, sealed or
    // verifying.
    return row ? row->state : UploadState::Failed;
  }
  std::optional<UploadFailure> failure_of(const Uuid& upload_id) {
    auto row = ok(upload_row(store(), upload_id));
    return row ? row->failure : std::nullopt;
  }
  fs::path waiting(std::string_view content) {
    // The name comes from the true hash of the content. An upload with a wrong claim looks for its
    // waiting file under the claimed hash instead.
    return *layout::blob_path(library_.layout(), hash::sha256_hex(content));
  }
};

// The whole way of one photo from a phone: an item that waits for its file, the file sent as
// 8 MiB chunks out of order, sealed, hashed without the lock, verified and placed.
TEST_F(VerificationTest, APhonesFileTravelsFromChunksToItsPlaceInTheLibrary) {
  use_config(config());  // the default limits: chunks of at least 8 MiB
  const auto phone = pair(phone_key('a'));
  std::string content(20'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  const auto sha256 = hash::sha256_hex(content);
  auto recorded =
      ok(ingest(phone, manifest(phone, "IMG_0001", {resource(content, "IMG_0001.HEIC")})));
  EXPECT_EQ(recorded.state, AssetState::Pending);
  EXPECT_EQ(recorded.missing_blobs, std::vector<std::string>{sha256});
  // Read after the item was recorded, so that the difference measured later is due to the upload
  // alone.
  const auto seq_before = seq();

  const std::uint64_t chunk_size = 8 * 1024 * 1024;
  const auto upload_id = id(7);
  const auto send = [&](std::uint64_t index) {
    const auto piece = std::string_view(content).substr(index * chunk_size, chunk_size);
    return ok(receive_chunk(store(), phone, upload_id, index, chunk_size, hash::sha256_hex(piece),
                            bytes_of(piece)));
  };
  // Without a seal there is no chunk count to compare with, so neither chunk can start a check.
  EXPECT_FALSE(send(2).check);
  EXPECT_FALSE(send(0).check);
  // 20,000,000 bytes make two chunks of 8,388,608 and a last one of 3,222,784. Chunk 1 is still
  // missing, so the seal starts no check either.
  auto sealed =
      ok(seal_upload(store(), phone, upload_id, Seal{content.size(), chunk_size, 3, sha256}));
  EXPECT_EQ(sealed.answer.missing_chunks, (ChunkRanges{{1, 1}}));
  EXPECT_FALSE(sealed.check);
  auto last = send(1);
  ASSERT_TRUE(last.check);
  // begin_verification sets the state before it hands out the check, so the answer to the last
  // chunk shows it already.
  EXPECT_EQ(last.answer.state, UploadState::Verifying);

  // The lock is free while the file is hashed: the store goes on serving other uploads.
  ASSERT_TRUE(
      receive_chunk(store(), phone, id(8), 0, chunk_size, hash::sha256_hex("x"), bytes_of("x")));
  const auto result = hash_staging_file(*last.check, nullptr);
  EXPECT_EQ(result, StagingHash{StagingHash::Matches{}});
  ASSERT_TRUE(verify_upload(store(), *last.check, result));

  const auto placed = library_.root() / "Anna's phone" / "2024" / "2024-03" / "IMG_0001.HEIC";
  ASSERT_TRUE(fs::exists(placed));
  // The chunks came in the order 2, 0, 1; the hash of the placed file proves that each was written
  // at its own offset.
  EXPECT_EQ(*hash::sha256_file_hex(placed), sha256);
  EXPECT_EQ(fs::file_size(placed), 20'000'000u);
  EXPECT_EQ(seq(), seq_before + 1);
  const auto key = asset_key(phone, "IMG_0001");
  EXPECT_EQ(text("SELECT state FROM assets"), "stored");
  EXPECT_EQ(count("SELECT seq FROM assets"), seq_before + 1);
  // record_blob inserts the row with a NULL path; the path appears once the waiting item has
  // placed the file, and is relative to the library root.
  EXPECT_EQ(text("SELECT path FROM blobs"), "Anna's phone/2024/2024-03/IMG_0001.HEIC");
  EXPECT_EQ(state_of(upload_id), UploadState::Verified);
  EXPECT_FALSE(fs::exists(upload_part_path(store(), upload_id)));
  EXPECT_FALSE(fs::exists(waiting(content)));
  auto status = ok(asset_record(store(), phone, {key}));
  EXPECT_EQ(status.at(key).state, AssetState::Stored);
}

TEST_F(VerificationTest, OtherContentFailsTheUploadAndDeletesItsFile) {
  log::Capture logs;
  const auto check = complete(id(1), id(9), "abcdefghij", hash::sha256_hex("something else"));
  const auto result = hash_staging_file(check, nullptr);
  EXPECT_EQ(result, (StagingHash{StagingHash::HashDiffers{hash::sha256_hex("abcdefghij")}}));
  ASSERT_TRUE(verify_upload(store(), check, result));
  EXPECT_EQ(state_of(id(9)), UploadState::Failed);
  EXPECT_EQ(failure_of(id(9)),
            (UploadFailure{"hash_mismatch", fmt::format("expected sha256 {}, file hashes to {}",
                                                        hash::sha256_hex("something else"),
                                                        hash::sha256_hex("abcdefghij"))}));
  // The file still lies in the staging folder, so discard_waiting_file leaves it alone and its
  // deletion is the work of fail_upload.
  EXPECT_FALSE(fs::exists(check.path));
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 0);
  EXPECT_TRUE(logs.contains("upload failed verification"));
}

TEST_F(VerificationTest, AFileShorterThanSealedFailsWithBothSizes) {
  const auto check = complete(id(1), id(9), "abcdefghij");
  // The file is cut after the check began, when the chunk rows already tiled 10 bytes.
  // hash_staging_file compares sizes before it hashes, so the result names the size and not a
  // differing hash.
  fs::resize_file(check.path, 9);
  const auto result = hash_staging_file(check, nullptr);
  EXPECT_EQ(result, (StagingHash{StagingHash::SizeDiffers{9}}));
  ASSERT_TRUE(verify_upload(store(), check, result));
  EXPECT_EQ(failure_of(id(9)), (UploadFailure{"layout_mismatch", "expected 10 bytes, file has 9"}));
}

TEST_F(VerificationTest, AStoppedCheckPutsTheUploadBackToSealedAndKeepsItsFile) {
  const auto check = complete(id(1), id(9), "abcdefghij");
  // The flag is set before hashing starts, so the hash comes back empty. That counts as unreadable
  // and not as a mismatch: it says nothing about the bytes, and the upload must stay open for
  // another check.
  const std::atomic<bool> stop{true};
  const auto result = hash_staging_file(check, &stop);
  EXPECT_EQ(result,
            (StagingHash{StagingHash::Unreadable{"stopped: the library was disconnected"}}));
  auto answered = verify_upload(store(), check, result);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().code(), "internal");
  EXPECT_EQ(answered.error().message(),
            "could not read upload for verification: stopped: the library was disconnected");
  EXPECT_EQ(state_of(id(9)), UploadState::Sealed);
  EXPECT_TRUE(fs::exists(check.path));
  // The next check takes it up again.
  auto again = ok(begin_verification(store(), id(9)));
  ASSERT_TRUE(again);
  ASSERT_TRUE(verify_upload(store(), *again, hash_staging_file(*again, nullptr)));
  EXPECT_EQ(state_of(id(9)), UploadState::Verified);
}

TEST_F(VerificationTest, AnUploadResetWhileItWasHashedIsLeftAlone) {
  const auto check = complete(id(1), id(9), "abcdefghij");
  const auto result = hash_staging_file(check, nullptr);
  run_sql("UPDATE uploads SET state = 'sealed'");
  // Even a matching result is dropped once the state is no longer verifying. The call still
  // succeeds, because nothing went wrong and the next check will hash the file anew.
  ASSERT_TRUE(verify_upload(store(), check, result));
  EXPECT_EQ(state_of(id(9)), UploadState::Sealed);
  EXPECT_TRUE(fs::exists(check.path));
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 0);
}

TEST_F(VerificationTest, AFileMovedBeforeAnInterruptionIsHashedWhereItWaits) {
  const auto check = complete(id(1), id(9), "abcdefghij");
  // This is what a stop between the move and the insert of the blob row leaves: the file under its
  // hash, no row, and no staging file.
  fs::rename(check.path, waiting("abcdefghij"));
  run_sql("UPDATE uploads SET state = 'sealed'");
  auto again = ok(begin_verification(store(), id(9)));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->in_blobs);
  EXPECT_EQ(again->path, waiting("abcdefghij"));
  // With in_blobs set, record_blob skips the move, which would have the same path as source and
  // target, and only inserts the row.
  ASSERT_TRUE(verify_upload(store(), *again, hash_staging_file(*again, nullptr)));
  EXPECT_EQ(text("SELECT state FROM blobs"), "verified");
  EXPECT_TRUE(fs::exists(waiting("abcdefghij")));
}

// Bytes a phone sent are proven even when the desktop holds a blob of the hash it claims: a
// wrong claim must never be answered as a safe file.
TEST_F(VerificationTest, BytesThatWereSentAreHashedEvenWhenTheClaimedBlobExists) {
  ASSERT_EQ(upload(id(1), id(9), "abcdefghij"), UploadState::Verified);
  // Another phone sends other bytes under the same hash.
  auto check = complete(id(2), id(10), "ABCDEFGHIJ", hash::sha256_hex("abcdefghij"));
  // The staging file is looked for first, so the other phone's bytes are hashed and not the
  // waiting file that has the claimed hash.
  EXPECT_FALSE(check.in_blobs);
  ASSERT_TRUE(verify_upload(store(), check, hash_staging_file(check, nullptr)));
  EXPECT_EQ(state_of(id(10)), UploadState::Failed);
  EXPECT_EQ(failure_of(id(10))->code, "hash_mismatch");
  // The blob that was there stays, with its file.
  EXPECT_EQ(glimmerbox_test::read_file(waiting("abcdefghij")), "abcdefghij");

  // The same file from the second phone is hashed too and verified; one blob row stays.
  check = complete(id(2), id(11), "abcdefghij");
  ASSERT_TRUE(verify_upload(store(), check, hash_staging_file(check, nullptr)));
  EXPECT_EQ(state_of(id(11)), UploadState::Verified);
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 1);
  // The recorded blob still waits for an item, so the new copy was moved over the waiting file and
  // not deleted as a duplicate.
  EXPECT_FALSE(fs::exists(check.path));
}

TEST_F(VerificationTest, AFreshlyProvenCopyReplacesADamagedOrMissingWaitingFile) {
  ASSERT_EQ(upload(id(1), id(9), "abcdefghij"), UploadState::Verified);
  // The damaged file keeps its length of 10 bytes, so its size gives nothing away. The move finds
  // the name taken, and move_to_blobs then replaces the file.
  glimmerbox_test::write_file(waiting("abcdefghij"), "abcdefghiX");
  auto check = complete(id(2), id(10), "abcdefghij");
  ASSERT_TRUE(verify_upload(store(), check, hash_staging_file(check, nullptr)));
  EXPECT_EQ(glimmerbox_test::read_file(waiting("abcdefghij")), "abcdefghij");

  // Now the name is free and the plain move succeeds. The row exists already, so no second one is
  // inserted.
  fs::remove(waiting("abcdefghij"));
  check = complete(id(3), id(11), "abcdefghij");
  ASSERT_TRUE(verify_upload(store(), check, hash_staging_file(check, nullptr)));
  EXPECT_EQ(glimmerbox_test::read_file(waiting("abcdefghij")), "abcdefghij");
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 1);
}

TEST_F(VerificationTest, AMismatchingInterruptedCopyLeavesARecordedBlobsFileAlone) {
  ASSERT_EQ(upload(id(1), id(9), "abcdefghij"), UploadState::Verified);
  // An upload whose staging file went, found the recorded blob's waiting file and hashes it.
  auto check = complete(id(2), id(10), "ABCDEFGHIJ", hash::sha256_hex("abcdefghij"));
  fs::remove(check.path);
  run_sql("UPDATE uploads SET state = 'sealed' WHERE upload_id = '" + uuid_text(id(10)) + "'");
  auto again = ok(begin_verification(store(), id(10)));
  ASSERT_TRUE(again && again->in_blobs);
  // The result is made by hand, because the waiting file really has the claimed hash and hashing
  // it would give a match. Since a blob of that hash is recorded, discard_waiting_file must keep
  // the file although the upload fails.
  ASSERT_TRUE(
      verify_upload(store(), *again, StagingHash{StagingHash::HashDiffers{std::string(64, '0')}}));
  EXPECT_EQ(state_of(id(10)), UploadState::Failed);
  EXPECT_TRUE(fs::exists(waiting("abcdefghij")));
}

TEST_F(VerificationTest, AFailureWhileFinishingPutsTheUploadBackToSealed) {
  const auto check = complete(id(1), id(9), "abcdefghij");
  const auto result = hash_staging_file(check, nullptr);
  const auto root = library_.root();
  // With the root gone, the identity check in move_to_blobs fails before any file is touched, and
  // verify_upload sets the upload back to sealed.
  fs::rename(root, root.parent_path() / "away");
  auto failed = verify_upload(store(), check, result);
  // The root returns before the first assertion, as a failed ASSERT leaves the test at once and
  // the paths below need the folder in place.
  fs::rename(root.parent_path() / "away", root);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "library_unavailable");
  EXPECT_EQ(state_of(id(9)), UploadState::Sealed);
  EXPECT_TRUE(fs::exists(check.path));
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 0);
}

TEST_F(VerificationTest, AMismatchWhoseFileCantBeDeletedLeavesTheUploadVerifying) {
  const auto check = complete(id(1), id(9), "abcdefghij", hash::sha256_hex("other"));
  const auto result = hash_staging_file(check, nullptr);
  fs::remove(check.path);
  // A folder with a file in it now stands at the staging path, and deleting it as a file fails.
  // The hash was taken earlier, while the path was still a file.
  glimmerbox_test::write_file(check.path / "blocker", "x");
  auto failed = verify_upload(store(), check, result);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "internal");
  // On a mismatch the error of fail_upload is returned as it is, without the step back to sealed
  // that follows a failure to record a proven file.
  EXPECT_EQ(state_of(id(9)), UploadState::Verifying);
}

TEST_F(VerificationTest, MovingToTheBlobsFolderTellsWhetherAFileWasThere) {
  const auto source = library_.root() / ".glimmerbox" / "incoming" / "uploads" / "x.part";
  glimmerbox_test::write_file(source, "abc");
  EXPECT_FALSE(*move_to_blobs(store(), source, hash::sha256_hex("abc")));
  // The first move took the source away, so it is written again to meet the copy that now waits
  // under the same hash.
  glimmerbox_test::write_file(source, "abc");
  EXPECT_TRUE(*move_to_blobs(store(), source, hash::sha256_hex("abc")));
  EXPECT_FALSE(fs::exists(source));
  // The source no longer exists, yet the error is about the input: blob_path refuses the name
  // before the source is flushed or moved.
  auto refused = move_to_blobs(store(), source, "../escape");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::InvalidInput>());
}

TEST_F(VerificationTest, AFileMovedToTheWaitingFilesDespiteAnErrorIsRecordedThere) {
  log::Capture logs;
  const auto check = complete(id(1), id(9), "abcdefghij");
  const auto result = hash_staging_file(check, nullptr);
  {
    glimmerbox_test::FileCalls calls;
    // Only the flush of the folder fails, after the file has already taken its new name. The error
    // then says that the file moved, and move_to_blobs counts the move as made; treating it as a
    // failure would leave the file there without a blob row.
    calls.fail(platform::FileCall::FlushFolder, layout::blobs_dir(library_.layout()), EIO);
    ASSERT_TRUE(verify_upload(store(), check, result));
  }
  EXPECT_EQ(state_of(id(9)), UploadState::Verified);
  EXPECT_EQ(glimmerbox_test::read_file(waiting("abcdefghij")), "abcdefghij");
  EXPECT_EQ(text("SELECT state FROM blobs"), "verified");
  EXPECT_TRUE(logs.contains(
      "WARN glimmerbox_core::server::store: verified file moved to the waiting files, but "
      "finishing the move failed"));
}

}  // namespace
}  // namespace glimmerbox_core::server::store
