/*
 * Drives the upload intake through a real staging file and database: chunks, seals, the hand-over
 * to verification, and the refusals of each. The fixture shrinks the limits so that strings of a
 * few bytes reach them, and its chunk and seal helpers default to the same phone and upload, so a
 * test names just what it varies. Refusals that need little setup are rows of one table, run by a
 * single parameterised test. The tests after it follow state across calls: what is written, in
 * which order, when a check is handed out and how an upload ends. The last ones cover free space
 * and a library that is gone.
 */
#include "core/src/server/store/uploads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/src/layout.h"
#include "core/src/server/store/files_fixture.h"
#include "tests/support/file_calls.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;

// Drops the answer type, so that table rows calling functions with different answers can all
// return the same type; nullopt means the call succeeded.
template <typename T>
std::optional<ApiError> error_of(const ApiResult<T>& result) {
  return result ? std::nullopt : std::optional<ApiError>(result.error());
}

// The using declarations in the public part matter: the table's lambdas are not members, so they
// reach these names only through public access.
class UploadsTest : public FilesTest {
 public:
  // The tests below rely on these limits: chunk sizes from 4 to 16 bytes and uploads of at most
  // 1024 bytes.
  void SetUp() override { use_small_limits(); }
  using FilesTest::count;
  using FilesTest::run_sql;
  using FilesTest::store;

  // The hash is computed from the same bytes that are sent, so a chunk made here can't disagree
  // with its own hash. A test that wants a conflict has to send other bytes for the same index.
  ApiResult<WithCheck<ChunkAnswer>> chunk(std::uint64_t index, std::string_view bytes,
                                          std::uint64_t chunk_size = 4, const Uuid& phone = id(1),
                                          const Uuid& upload_id = id(9)) {
    return receive_chunk(store(), phone, upload_id, index, chunk_size, hash::sha256_hex(bytes),
                         bytes_of(bytes));
  }
  // The default hash is well formed but is not that of the bytes the tests send. A test that
  // expects its check to pass must give the real one.
  ApiResult<WithCheck<SealAnswer>> seal(std::uint64_t size, std::uint64_t chunk_size,
                                        std::uint64_t count,
                                        std::string sha256 = std::string(64, 'a'),
                                        const Uuid& phone = id(1), const Uuid& upload_id = id(9)) {
    return seal_upload(store(), phone, upload_id, Seal{size, chunk_size, count, std::move(sha256)});
  }
  // Bound to upload id(9), the helpers' default; a test that sends to another upload can't look at
  // its file through this.
  fs::path part() { return upload_part_path(store(), id(9)); }
};

struct FailureCase {
  std::string name;
  // Gets the fixture as an argument because the table is built before any test object exists. It
  // does its own setup and returns the error of its last call.
  std::function<std::optional<ApiError>(UploadsTest&)> run;
  std::string_view code;
  std::uint16_t status;
  std::string message;  // the message, or its beginning when it ends in "..."
};

// Test names and messages show a case by its name.
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

// GoogleTest takes only letters, digits and underscores in a parameter's name, and names within a
// suite must differ. "same index, other bytes" becomes "same_index__other_bytes", so two rows that
// differ in punctuation alone would collide.
std::string case_name(const ::testing::TestParamInfo<FailureCase>& info) {
  std::string name;
  for (const char c : info.param.name) {
    // The cast is needed because isalnum is undefined for a negative char.
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return name;
}

// WithParamInterface rather than TestWithParam, since the fixture already inherits from
// GoogleTest's Test through its base.
class UploadFailures : public UploadsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UploadFailures, HasItsCodeStatusAndText) {
  const auto& c = GetParam();
  const auto error = c.run(*this);
  // Stops the test here when the call succeeded, as the lines below read the error.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), c.code);
  EXPECT_EQ(error->status(), c.status);
  // A message of exactly "..." leaves the text unchecked; such a row tests its code and status
  // alone.
  if (c.message != "...") {
    EXPECT_EQ(error->message(), c.message);
  }
}

// Each row is built to break one rule. A seal of 1025 bytes in chunks of 16 states the right
// count, 65, so only its size is refused. Index 255 with chunk size 5 ends at 1280, beyond 1024.
// Index 2^62 times 4 is 2^64, which wraps to offset 0 in 64 bits, so an unguarded product would
// pass as the first chunk.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadFailures,
    ::testing::ValuesIn(std::vector<FailureCase>{
        {"chunk size below the minimum",
         [](UploadsTest& t) { return error_of(t.chunk(0, "abc", 3)); }, "too_large", 413,
         "chunk size must be between 4 and 16 bytes"},
        {"seal chunk size above the maximum",
         [](UploadsTest& t) { return error_of(t.seal(17, 17, 1)); }, "too_large", 413,
         "chunk size must be between 4 and 16 bytes"},
        {"empty chunk", [](UploadsTest& t) { return error_of(t.chunk(0, "")); }, "bad_request", 400,
         "empty chunk"},
        {"chunk longer than the chunk size",
         [](UploadsTest& t) { return error_of(t.chunk(0, "abcde")); }, "too_large", 413,
         "chunk is 5 bytes but X-GX-Chunk-Size is 4"},
        {"chunk end beyond max_upload_bytes",
         [](UploadsTest& t) { return error_of(t.chunk(255, "abcde", 5)); }, "too_large", 413,
         "chunk lies beyond the maximum upload size"},
        {"chunk index whose offset overflows",
         [](UploadsTest& t) { return error_of(t.chunk(std::uint64_t{1} << 62, "abcd")); },
         "too_large", 413, "chunk lies beyond the maximum upload size"},
        {"sealed size above max_upload_bytes",
         [](UploadsTest& t) { return error_of(t.seal(1025, 16, 65)); }, "too_large", 413,
         "file exceeds max_upload_bytes"},
        {"seal hash in upper case",
         [](UploadsTest& t) { return error_of(t.seal(8, 4, 2, std::string(64, 'A'))); },
         "bad_request", 400, "sha256 must be 64 lowercase hex characters"},
        {"seal hash too short",
         [](UploadsTest& t) { return error_of(t.seal(8, 4, 2, std::string(63, 'a'))); },
         "bad_request", 400, "sha256 must be 64 lowercase hex characters"},
        {"wrong chunk count", [](UploadsTest& t) { return error_of(t.seal(9, 4, 2)); },
         "bad_request", 400, "chunk_count must be ceil(size / chunk_size) = 3"},
        {"chunk of another phone's upload",
         [](UploadsTest& t) {
           (void)t.chunk(0, "abcd");
           // The first chunk made the upload phone 1's, so phone 2 is refused even for an index
           // that nobody has sent.
           return error_of(t.chunk(1, "efgh", 4, id(2)));
         },
         "conflict", 409, "upload belongs to another device"},
        {"seal of another phone's upload",
         [](UploadsTest& t) {
           (void)t.chunk(0, "abcd");
           return error_of(t.seal(8, 4, 2, std::string(64, 'a'), id(2)));
         },
         "conflict", 409, "upload belongs to another device"},
        {"chunk with another chunk size than the seal's",
         [](UploadsTest& t) {
           (void)t.seal(16, 8, 2);
           // The seal came first and fixed the chunk size at 8. A size of 4 is within the limits,
           // so the mismatch alone refuses it.
           return error_of(t.chunk(0, "abcd", 4));
         },
         "conflict", 409, "upload was started with chunk size 8, not 4"},
        {"chunk at the sealed count",
         [](UploadsTest& t) {
           (void)t.seal(12, 4, 3);
           // A count of 3 allows indexes 0 to 2, so 3 is the first one beyond it.
           return error_of(t.chunk(3, "abcd"));
         },
         "conflict", 409, "chunk 3 is beyond the sealed chunk count 3"},
        {"same index, other bytes",
         [](UploadsTest& t) {
           (void)t.chunk(0, "abcd");
           // Same length as the first chunk, so only the hash can tell the two apart.
           return error_of(t.chunk(0, "abce"));
         },
         "conflict", 409, "chunk 0 was already received with different bytes"},
        {"second seal with other values",
         [](UploadsTest& t) {
           (void)t.seal(12, 4, 3);
           // 11 bytes also need ceil(11 / 4) = 3 chunks: the seal is valid by itself and differs
           // from the first in its size alone.
           return error_of(t.seal(11, 4, 3));
         },
         "conflict", 409, "upload was already sealed with different values"},
        {"the seal finds a chunk beyond its count",
         [](UploadsTest& t) {
           (void)t.chunk(7, "abcd");
           // Four chunks allow indexes 0 to 3, and chunk 7 is already stored. Unlike a late chunk
           // beyond the count, which is merely refused with 409, this fails the whole upload.
           return error_of(t.seal(16, 4, 4));
         },
         "upload_failed", 410, "a chunk lies beyond the sealed chunk count"},
        {"chunk for a failed upload",
         [](UploadsTest& t) {
           (void)t.chunk(7, "abcd");
           (void)t.seal(16, 4, 4);
           // The failure is read back from the upload's row, so its text now starts with the
           // stored code; the seal that caused it answered without that prefix.
           return error_of(t.chunk(0, "abcd"));
         },
         "upload_failed", 410, "layout_mismatch: a chunk lies beyond the sealed chunk count"},
        {"seal for a failed upload",
         [](UploadsTest& t) {
           (void)t.chunk(7, "abcd");
           (void)t.seal(16, 4, 4);
           return error_of(t.seal(16, 4, 4));
         },
         "upload_failed", 410, "layout_mismatch: a chunk lies beyond the sealed chunk count"},
        {"begin_verification without an upload row",
         [](UploadsTest& t) { return error_of(begin_verification(t.store(), id(9))); },
         "unknown_upload", 404, "this server has no record of that upload"},
        {"begin_verification of an unsealed upload",
         [](UploadsTest& t) {
           (void)t.chunk(0, "abcd");
           // A chunk alone leaves the upload without a seal, so there is no size or hash to check
           // against.
           return error_of(begin_verification(t.store(), id(9)));
         },
         "internal", 500, "begin_verification on an unsealed upload"},
        {"status of an unknown upload",
         [](UploadsTest& t) { return error_of(upload_status(t.store(), id(1), id(9))); },
         "unknown_upload", 404, "this server has no record of that upload"},
        {"status of another phone's upload",
         [](UploadsTest& t) {
           (void)t.chunk(0, "abcd");
           // The status request hides the upload behind the same 404 as an unknown one, where a
           // chunk or a seal from the wrong phone gets 409.
           return error_of(upload_status(t.store(), id(2), id(9)));
         },
         "unknown_upload", 404, "this server has no record of that upload"},
        {"file error on the staging file",
         [](UploadsTest& t) {
           // A folder at the staging file's path makes opening it as a file fail.
           fs::create_directories(t.part());
           return error_of(t.chunk(0, "abcd"));
         },
         "internal", 500, "..."},
        {"SQL failure",
         [](UploadsTest& t) {
           t.run_sql("DROP TABLE upload_chunks");
           return error_of(t.chunk(0, "abcd"));
         },
         "internal", 500, "database error: no such table: upload_chunks"},
    }),
    case_name);

// Each call uses an upload of its own, because the first chunk fixes an upload's chunk size. The
// last one ends at 63 * 16 + 16 = 1024, the maximum itself.
TEST_F(UploadsTest, ChunkSizeAndLengthLimitsIncludeTheirEnds) {
  EXPECT_TRUE(chunk(0, "abcd", 4, id(1), id(10)));
  EXPECT_TRUE(chunk(0, std::string(16, 'x'), 16, id(1), id(11)));
  EXPECT_TRUE(chunk(0, "ab", 4, id(1), id(12)));  // shorter than the chunk size
  // The end of the last chunk exactly at max_upload_bytes.
  EXPECT_TRUE(chunk(63, std::string(16, 'x'), 16, id(1), id(13)));
}

TEST_F(UploadsTest, ChunksKeepTheAnswersKeptForTheWindowAndOtherWritesDont) {
  const auto uploads = static_cast<Store::Topics>(Store::Topic::Uploads);
  // Reads the version that leaves out writes to the given topics. The result holds an optional,
  // hence the double dereference.
  const auto version = [&](Store::Topics ignored) {
    auto read = store().index_version(ignored);
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : Store::IndexVersion{};
  };
  // Two versions of the same moment: one ignores upload writes, the other ignores nothing. Chunks
  // must move the second and leave the first, or cached answers would be dropped with every chunk.
  const Store::IndexVersion kept = version(uploads);
  const Store::IndexVersion any = version(0);
  ASSERT_TRUE(chunk(0, "abcd"));
  ASSERT_TRUE(chunk(1, "efgh"));
  EXPECT_EQ(version(uploads), kept);
  EXPECT_NE(version(0), any);

  // A write made outside the upload functions must still show in the version that ignores uploads.
  run_sql("UPDATE counters SET value = value + 1 WHERE name = 'seq'");
  EXPECT_NE(version(uploads), kept);
}

TEST_F(UploadsTest, ARepeatedChunkWritesNothing) {
  auto first = chunk(0, "abcd");
  ASSERT_TRUE(first);
  const auto received_at = text("SELECT received_at FROM upload_chunks");
  // Writing a chunk creates a missing staging file, so if the repeat wrote anything the file would
  // be back.
  fs::remove(part());
  auto again = chunk(0, "abcd");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answer, first->answer);
  EXPECT_EQ(again->answer.chunks_received, 1u);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(text("SELECT received_at FROM upload_chunks"), received_at);
}

TEST_F(UploadsTest, ChunksAreWrittenAtTheirOffsetsAndFlushedBeforeTheirRow) {
  // The last chunk goes first, at offset 2 * 4 = 8, and leaves a gap that the other two fill.
  // Arrival order must not affect the content.
  ASSERT_TRUE(chunk(2, "ij"));
  ASSERT_TRUE(chunk(0, "abcd"));
  ASSERT_TRUE(chunk(1, "efgh"));
  EXPECT_EQ(glimmerbox_test::read_file(part()), "abcdefghij");
  EXPECT_EQ(count("SELECT count(*) FROM upload_chunks"), 3);
  auto status = ok(upload_status(store(), id(1), id(9)));
  EXPECT_EQ(status.state, UploadState::Receiving);
  EXPECT_EQ(status.received, (ChunkRanges{{0, 2}}));
}

// The chunk's row is written after its bytes are, so a name flushed while they are written is
// on the disk before the row.
TEST_F(UploadsTest, TheFirstChunkFlushesTheStagingFilesNameBeforeItsRow) {
  using platform::FileCall;
  const auto folder = layout::uploads_dir(library_.layout());
  glimmerbox_test::FileCalls calls;
  ASSERT_TRUE(chunk(0, "abcd"));
  const auto created = calls.first(FileCall::CreateFile, part());
  const auto flushed = calls.first(FileCall::FlushFolder, folder);
  ASSERT_TRUE(created);
  ASSERT_TRUE(flushed);
  // The folder can be flushed for the new name only once the file exists.
  EXPECT_LT(*created, *flushed);
  EXPECT_EQ(count("SELECT count(*) FROM upload_chunks"), 1);

  // The name is there now: a later chunk only writes and flushes its bytes.
  calls.clear();
  ASSERT_TRUE(chunk(1, "efgh"));
  // The whole list is compared, so creating the file or flushing the folder again would fail here
  // too.
  EXPECT_EQ(calls.seen(), (std::vector<glimmerbox_test::FileCallSeen>{
                              {FileCall::Write, part()}, {FileCall::FlushFile, part()}}));

  // A name that can't be flushed fails the chunk, which leaves no row.
  calls.fail(FileCall::FlushFolder, folder, EIO);
  // Uses a new upload, since the staging file of id(9) exists already and its chunks no longer
  // flush the folder.
  auto failed =
      receive_chunk(store(), id(1), id(8), 0, 4, hash::sha256_hex("abcd"), bytes_of("abcd"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "internal");
  EXPECT_EQ(
      count("SELECT count(*) FROM upload_chunks WHERE upload_id = '" + uuid_text(id(8)) + "'"), 0);
}

TEST_F(UploadsTest, ASealBeforeAnyChunkFixesTheChunkSizeAndListsTheMissingChunks) {
  auto sealed = ok(seal(20, 4, 5));
  EXPECT_EQ(sealed.answer.state, UploadState::Sealed);
  EXPECT_EQ(sealed.answer.missing_chunks, (ChunkRanges{{0, 4}}));
  ASSERT_TRUE(chunk(1, "abcd"));
  ASSERT_TRUE(chunk(3, "abcd"));
  auto again = ok(seal(20, 4, 5));
  // Repeating the same seal is accepted and answers with the current gaps; a single missing index
  // is a range whose two ends are equal.
  EXPECT_EQ(again.answer.missing_chunks, (ChunkRanges{{0, 0}, {2, 2}, {4, 4}}));
  EXPECT_FALSE(again.check);
}

// With a count of 8 the gaps are 3 to 4 and the tail 6 to 7. With a count of 3 the received index
// 5 lies beyond the seal and is ignored here. A count of 0 must give no range, although 0 - 1
// would wrap to a huge last index.
TEST_F(UploadsTest, RangesOfReceivedAndMissingChunks) {
  const std::vector<std::uint64_t> received = {0, 1, 2, 5};
  EXPECT_EQ(received_ranges(received), (ChunkRanges{{0, 2}, {5, 5}}));
  EXPECT_EQ(missing_ranges(received, 8), (ChunkRanges{{3, 4}, {6, 7}}));
  EXPECT_EQ(missing_ranges(received, 3), (ChunkRanges{}));
  EXPECT_EQ(missing_ranges({}, 0), (ChunkRanges{}));
}

TEST_F(UploadsTest, TheLastChunkOfASealedUploadStartsItsCheck) {
  ASSERT_TRUE(seal(10, 4, 3, hash::sha256_hex("abcdefghij")));
  EXPECT_FALSE(ok(chunk(0, "abcd")).check);
  EXPECT_FALSE(ok(chunk(2, "ij")).check);
  // Index 1 arrives last: the check starts with the chunk that completes the set, not with the
  // highest index.
  auto last = ok(chunk(1, "efgh"));
  ASSERT_TRUE(last.check);
  EXPECT_EQ(last.answer.state, UploadState::Verifying);
  EXPECT_EQ(last.check->path, part());
  EXPECT_FALSE(last.check->in_blobs);
  EXPECT_EQ(last.check->size, 10u);
  // While it is checked, chunks are acknowledged and dropped.
  auto late = ok(chunk(1, "efgh"));
  EXPECT_EQ(late.answer.state, UploadState::Verifying);
  // No second work item, or the same file would be checked twice.
  EXPECT_FALSE(late.check);
}

TEST_F(UploadsTest, AChunkOfAVerifiedUploadAnswersVerifiedAndWritesNothing) {
  ASSERT_EQ(upload(id(1), id(9), "abcdefghij"), UploadState::Verified);
  // Other bytes than the stored chunk 0, yet no conflict: once verified, the hashes are no longer
  // compared, and the row keeps the hash of "abcd".
  auto late = ok(chunk(0, "zzzz"));
  EXPECT_EQ(late.answer.state, UploadState::Verified);
  EXPECT_EQ(text("SELECT sha256 FROM upload_chunks WHERE chunk_index = 0"),
            hash::sha256_hex("abcd"));
  auto status = ok(upload_status(store(), id(1), id(9)));
  EXPECT_EQ(status.sha256, hash::sha256_hex("abcdefghij"));
}

TEST_F(UploadsTest, AFailedUploadShowsItsFailureAndLosesItsStagingFile) {
  ASSERT_TRUE(chunk(7, "abcd"));
  ASSERT_TRUE(fs::exists(part()));
  ASSERT_FALSE(seal(16, 4, 4));
  auto status = ok(upload_status(store(), id(1), id(9)));
  EXPECT_EQ(status.state, UploadState::Failed);
  ASSERT_TRUE(status.failure);
  EXPECT_EQ(status.failure->code, "layout_mismatch");
  EXPECT_FALSE(fs::exists(part()));
}

// The chunks hold 4 + 3 + 2 = 9 bytes, not the sealed 10. The call itself succeeds and reports the
// failure as the answer's state, so a caller has to look at the state as well as the result.
TEST_F(UploadsTest, AMiddleChunkShorterThanTheChunkSizeFailsTheUploadOnItsLastChunk) {
  ASSERT_TRUE(seal(10, 4, 3));
  ASSERT_TRUE(chunk(0, "abcd"));
  ASSERT_TRUE(chunk(1, "efg"));
  auto last = ok(chunk(2, "ij"));
  EXPECT_FALSE(last.check);
  EXPECT_EQ(last.answer.state, UploadState::Failed);
  auto status = ok(upload_status(store(), id(1), id(9)));
  EXPECT_EQ(status.failure,
            (UploadFailure{"layout_mismatch", "chunk sizes don't add up to the sealed size"}));
}

TEST_F(UploadsTest, ACheckWithNoFileToHashFailsTheUpload) {
  ASSERT_TRUE(seal(8, 4, 2));
  ASSERT_TRUE(chunk(0, "abcd"));
  ASSERT_TRUE(ok(chunk(1, "efgh")).check);
  // As after a restart: the check is to begin again, and the file went meanwhile.
  run_sql("UPDATE uploads SET state = 'sealed'");
  fs::remove(part());
  // A missing file is no error of the call: it succeeds with no check to run, and the upload is
  // failed instead.
  EXPECT_FALSE(ok(begin_verification(store(), id(9))));
  auto status = ok(upload_status(store(), id(1), id(9)));
  EXPECT_EQ(status.state, UploadState::Failed);
  EXPECT_EQ(status.failure, (UploadFailure{"staging_missing", "the staging file is gone"}));
}

TEST_F(UploadsTest, AnEmptyFileIsCheckedAtOnceAndBecomesABlobOfSizeZero) {
  // Zero chunks are complete at once, so the seal hands out the check. No chunk has created the
  // staging file, so the seal must leave an empty one to hash.
  auto sealed = ok(seal(0, 4, 0, hash::sha256_hex("")));
  ASSERT_TRUE(sealed.check);
  EXPECT_TRUE(fs::exists(part()));
  EXPECT_EQ(fs::file_size(part()), 0u);
  ASSERT_TRUE(verify_upload(store(), *sealed.check, hash_staging_file(*sealed.check, nullptr)));
  EXPECT_EQ(count("SELECT size FROM blobs"), 0);
  EXPECT_EQ(text("SELECT state FROM blobs"), "verified");
}

TEST_F(UploadsTest, ASealOfAFileThisPhoneSentBeforeIsVerifiedWithoutItsChunks) {
  ASSERT_EQ(upload(id(1), id(9), "abcdefghij"), UploadState::Verified);
  // A new upload id with the same phone and hash. No chunk was sent, yet none is reported missing,
  // so the phone has nothing left to send.
  auto again = ok(seal(10, 4, 3, hash::sha256_hex("abcdefghij"), id(1), id(10)));
  EXPECT_EQ(again.answer.state, UploadState::Verified);
  EXPECT_TRUE(again.answer.missing_chunks.empty());
  EXPECT_FALSE(again.check);
  // Another phone must send the bytes.
  auto other = ok(seal(10, 4, 3, hash::sha256_hex("abcdefghij"), id(2), id(11)));
  EXPECT_EQ(other.answer.state, UploadState::Sealed);
}

TEST_F(UploadsTest, BytesSentInFullAreHashedEvenWhenThePhoneHasTheClaimedFile) {
  ASSERT_EQ(upload(id(1), id(9), "abcdefghij"), UploadState::Verified);
  // Every chunk of other bytes first, then a seal that claims the file the phone has.
  ASSERT_TRUE(chunk(0, "ABCD", 4, id(1), id(10)));
  ASSERT_TRUE(chunk(1, "EFGH", 4, id(1), id(10)));
  ASSERT_TRUE(chunk(2, "IJ", 4, id(1), id(10)));
  // The sizes add up to 10 and no chunk is missing, so the claimed hash is not taken on trust: the
  // seal starts a check instead of answering verified.
  auto sealed = ok(seal(10, 4, 3, hash::sha256_hex("abcdefghij"), id(1), id(10)));
  ASSERT_TRUE(sealed.check);
  EXPECT_EQ(sealed.answer.state, UploadState::Verifying);
  // The call succeeds although the hashes differ; a mismatch is recorded as the upload's state,
  // not returned as an error.
  ASSERT_TRUE(verify_upload(store(), *sealed.check, hash_staging_file(*sealed.check, nullptr)));
  EXPECT_EQ(ok(upload_status(store(), id(1), id(10))).state, UploadState::Failed);
}

TEST_F(UploadsTest, AChunkThatWouldGrowTheStagingFileBeyondTheFreeSpaceIsRefused) {
  // Far beyond the end, the chunk grows a file system without holes by the whole gap.
  auto config = small_limits(this->config());
  // Raised so that the size limit doesn't refuse the chunk before the free space is looked at.
  config.max_upload_bytes = std::uint64_t{1} << 62;
  use_config(config);
  // The offset is 2^50 * 4 = 2^52 bytes, 4 PiB, which is the growth the drive would need to have
  // room for.
  auto refused = chunk(std::uint64_t{1} << 50, "abcd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "insufficient_storage");
  EXPECT_EQ(refused.error().status(), 507);
  EXPECT_TRUE(
      refused.error().message().starts_with("not enough free space on the library drive: need "));
  // The refusal comes before the upload's row is made, so nothing is left to clean up.
  EXPECT_EQ(count("SELECT count(*) FROM uploads"), 0);
  EXPECT_FALSE(fs::exists(part()));
}

TEST(FreeSpace, TheMarginIsKeptBeyondWhatTheChunkAdds) {
  const std::uint64_t need = 4096;
  EXPECT_TRUE(free_space_suffices(need, need + kFreeSpaceMargin));
  auto refused = free_space_suffices(need, need + kFreeSpaceMargin - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::no_space(need + kFreeSpaceMargin, need + kFreeSpaceMargin - 1));
  // The maximum plus the margin overflows: wrapped, the sum would be the margin less 1 and would
  // seem to fit.
  EXPECT_FALSE(free_space_suffices(std::numeric_limits<std::uint64_t>::max(),
                                   std::numeric_limits<std::uint64_t>::max() - 1));

  // Growth is the end of the write less the current size, and at least 0: 100 + 10 - 0 = 110, and
  // 100 + 10 - 105 = 5.
  EXPECT_EQ(staging_growth(0, 0, 10), 10u);
  EXPECT_EQ(staging_growth(0, 100, 10), 110u);
  EXPECT_EQ(staging_growth(200, 100, 10), 0u);  // rewriting inside the file
  EXPECT_EQ(staging_growth(105, 100, 10), 5u);
}

TEST_F(UploadsTest, AGoneLibraryAnswersUnavailableAndWritesNothing) {
  const auto root = library_.root();
  const auto away = root.parent_path() / "away";
  fs::rename(root, away);
  auto refused = chunk(0, "abcd");
  // Moved back before the first assertion, because a failed ASSERT returns at once and would leave
  // the library away from its place.
  fs::rename(away, root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "library_unavailable");
  EXPECT_EQ(refused.error().status(), 503);
  EXPECT_EQ(count("SELECT count(*) FROM uploads"), 0);
}

}  // namespace
}  // namespace glimmerbox_core::server::store
