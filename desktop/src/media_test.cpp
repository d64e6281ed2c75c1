// The window's media function without any transport: addresses, lookups, content types, ranges,
// whole files as file bodies, paths that leave the library and files that go away.

#include "desktop/src/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/desktop/view_library.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::media {
namespace {

namespace store = glimmerbox_core::server::store;
using glimmerbox_core::server::browse::WindowFile;
using glimmerbox_test::CommandHarness;
using glimmerbox_test::ItemSpec;
using glimmerbox_test::TempDir;
using glimmerbox_test::ViewLibrary;

// The whole body of an answer, a file body read to its end.
std::string body_of(const MediaAnswer& answer) {
  if (const auto* text = std::get_if<std::string>(&answer.body)) {
    return *text;
  }
  const FileBody& file = std::get<FileBody>(answer.body);
  std::string out;
  std::vector<char> piece(kStreamPieceBytes);
  // The size of what has been collected serves as the next offset. A read of 0 bytes is the end of
  // the body; a failed read is reported as a test failure and gives back what came before it.
  for (;;) {
    auto read = read_body_piece(file, out.size(), piece);
    EXPECT_TRUE(read) << read.error();
    if (!read || *read == 0) {
      return out;
    }
    out.append(piece.data(), *read);
  }
}

// A complete answer as a test expects it. The headers are compared as a sequence, so their order
// matters as much as their values.
struct Expected {
  int status;
  Headers headers;
  std::string body;
};

Headers text_headers() {
  return {{"Content-Type", "text/plain; charset=utf-8"}};
}
Expected text(int status, std::string body) {
  return {status, text_headers(), std::move(body)};
}
// The headers of a file answer in the order the media function writes them. Content-Range, when
// there is one, stands fourth, between Cache-Control and the closing nosniff header.
Headers file_headers(std::string type, std::string_view cache, std::optional<std::string> range) {
  Headers headers = {{"Content-Type", std::move(type)},
                     {"Accept-Ranges", "bytes"},
                     {"Cache-Control", std::string(cache)}};
  if (range) {
    headers.emplace_back("Content-Range", *range);
  }
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  return headers;
}

// Reads the body to its end, so a file body and a string body with the same bytes count as equal
// here. Tests that care which form it is ask has_file_body().
void expect_answer(const MediaAnswer& answer, const Expected& expected) {
  EXPECT_EQ(answer.status, expected.status);
  EXPECT_EQ(answer.headers, expected.headers);
  EXPECT_EQ(body_of(answer), expected.body);
}

// The kernel's rchar counter: the bytes this process has asked for through read calls, whether
// they came from disk or from the page cache. The difference of two values shows how much was read
// in between. Gives 0 if the counter can't be found.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") {
      return value;
    }
  }
  return 0;
}

// Even an empty or senseless address gets 503 and not 404, so the missing library is noticed
// before the address is taken apart. The Range changes nothing.
TEST(MediaWithoutLibrary, EveryAddressAnswersNoLibrary) {
  CommandHarness harness;
  for (const char* path : {"file/abc/0", "thumb/abc", "nonsense/at/all/here", ""}) {
    SCOPED_TRACE(path);
    expect_answer(window_protocol(harness.app(), {path, "bytes=0-"}),
                  text(503, "No library is being served."));
  }
}

class MediaAddresses : public ::testing::Test {
 protected:
  CommandHarness harness_;
  ViewLibrary view_{harness_};
};

// One item with four files, one removed item and one whose file isn't stored give a case for each
// way a lookup can end. The table then walks through the address forms, with the exact status and
// text for each.
TEST_F(MediaAddresses, EachAddressIsRoutedAndLookedUpAsItsFormSays) {
  ItemSpec wanted;
  wanted.local_id = "four";
  // The position in this list is the file number in the address, 0 to 3. Only the first has a
  // stored type, so the others show the type being worked out from the file name.
  wanted.files = {{store::ResourceRole::Original, "zero", "zero.jpg", "image/jpeg"},
                  {store::ResourceRole::Alternate, "one", "one.png", std::nullopt},
                  {store::ResourceRole::Edited, "two", "two.jpg", std::nullopt},
                  {store::ResourceRole::LiveVideo, "three", "three.mov", std::nullopt}};
  const std::string key = view_.store_item(wanted);
  view_.add_derived(key, "thumb");
  // Differs from the thumbnail's bytes, so that an answer with the wrong derived picture would be
  // noticed.
  const std::string preview = glimmerbox_test::tiny_jpeg() + "preview";
  view_.add_derived(key, "preview", preview);
  // A removed item keeps its thumbnail, but it is reachable only as removed-thumb; thumb answers
  // 404 for it. For an item that isn't removed it is the other way round.
  const std::string removed = view_.store_simple("gone", "gone", "gone.jpg");
  view_.add_derived(removed, "thumb");
  ASSERT_TRUE(view_.state().remove_items({removed}));
  const std::string unstored = view_.store_simple("unstored", "unstored", "unstored.jpg");
  // The item stays in the index while its blob has no path, so the lookup finds the item but no
  // file to open.
  view_.sql(fmt::format(
      "UPDATE blobs SET state = 'verified', path = NULL WHERE sha256 = (SELECT sha256 FROM "
      "resources WHERE asset_key = '{}')",
      unstored));

  const std::string jpeg = glimmerbox_test::tiny_jpeg();
  // Derived pictures are sent with kCacheForever, an item's files with the shorter kCacheHour.
  const Expected thumb{200, file_headers("image/jpeg", kCacheForever, {}), jpeg};
  const Expected no_address = text(404, "no such address");
  const Expected not_item = text(400, "not an item");
  const Expected not_number = text(400, "not a file number");
  const Expected no_file = text(404, "no such file");
  const auto file = [&](std::string type, std::string body) {
    return Expected{200, file_headers(std::move(type), kCacheHour, {}), std::move(body)};
  };
  struct Row {
    std::string path;
    Expected expected;
  };
  // Leading slashes are dropped, but a trailing one adds an empty segment: file/KEY/0/ is no
  // address, and file/KEY/ has an empty number. An item is refused at 129 characters and looked up
  // at 128; %41 isn't decoded. A file number may have a plus sign. 18446744073709551615 still fits
  // 64 bits and merely finds no file, while one more overflows and isn't a number. The number is
  // judged before the item, so file/a-b/18446744073709551616 complains of the number and
  // file/a-b/0 of the item.
  const std::vector<Row> rows = {
      {"thumb/" + key, thumb},
      {"///thumb/" + key, thumb},
      {"preview/" + key, {200, file_headers("image/jpeg", kCacheForever, {}), preview}},
      {"removed-thumb/" + removed, thumb},
      {"removed-thumb/" + key, no_file},
      {"thumb/" + removed, no_file},
      {"thumb", no_address},
      {"thumb/a/b", no_address},
      {"file/" + key + "/0/", no_address},
      {"", no_address},
      {"Thumb/" + key, no_address},
      {"file/" + key + "/0/x/y", no_address},
      {"files/" + key + "/0", no_address},
      {"thumb/", not_item},
      {"thumb/" + std::string(129, 'a'), not_item},
      {"thumb/a-b", not_item},
      {"thumb/%41", not_item},
      {"thumb/" + std::string(128, 'a'), no_file},
      {"thumb/A", no_file},
      {"file/" + key + "/0", file("image/jpeg", "zero")},
      {"file/" + key + "/+3", file("video/mp4", "three")},
      {"file/" + key + "/1", file("image/png", "one")},
      {"file/" + key + "/-1", not_number},
      {"file/" + key + "/", not_number},
      {"file/" + key + "/x", not_number},
      {"file/" + key + "/+", not_number},
      {"file/" + key + "/18446744073709551616", not_number},
      {"file/a-b/18446744073709551616", not_number},
      {"file//x", not_number},
      {"file/a-b/0", not_item},
      {"file/" + key + "/18446744073709551615", no_file},
      {"file/" + key + "/4", no_file},
      {"file/" + unstored + "/0", no_file},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    expect_answer(window_protocol(harness_.app(), {row.path, std::nullopt}), row.expected);
  }
}

// The index is altered to point outside the library, once for a derived picture and once for an
// original. Both must answer 503 with the reason, with or without a Range.
TEST_F(MediaAddresses, APathThatLeavesTheLibraryOpensNothing) {
  const std::string key = view_.store_simple("a", "inside", "a.jpg");
  view_.add_derived(key, "thumb");
  const std::filesystem::path outside = view_.library().root().parent_path() / "outside.jpg";
  // The file really exists, so the refusal can't be mistaken for a file that wasn't found.
  glimmerbox_test::write_file(outside, glimmerbox_test::tiny_jpeg());
  // First a relative path that climbs out with "..".
  view_.sql(
      fmt::format("UPDATE derived SET path = '../../outside.jpg' WHERE asset_key = '{}'", key));
  const MediaAnswer thumb = window_protocol(harness_.app(), {"thumb/" + key, std::nullopt});
  EXPECT_EQ(thumb.status, 503);
  EXPECT_THAT(body_of(thumb), ::testing::StartsWith("unsafe path in the index: "));
  // Then an absolute path, which leads out of the library without any "..".
  view_.sql(fmt::format(
      "UPDATE blobs SET path = '{}' WHERE sha256 = (SELECT sha256 FROM resources WHERE asset_key "
      "= '{}')",
      outside.string(), key));
  const MediaAnswer file = window_protocol(harness_.app(), {"file/" + key + "/0", "bytes=0-"});
  EXPECT_EQ(file.status, 503);
  EXPECT_THAT(body_of(file), ::testing::StartsWith("unsafe path in the index: "));
}

TEST_F(MediaAddresses, AFileGoneBetweenTheLookupAndTheOpenIsLoggedOnce) {
  const std::string key = view_.store_simple("a", "inside", "a.jpg");
  // Only the file goes; the index still names it, so the lookup succeeds and the open fails.
  std::filesystem::remove(view_.file_path(key));
  glimmerbox_core::log::Capture log;
  const MediaAnswer answer = window_protocol(harness_.app(), {"file/" + key + "/0", std::nullopt});
  expect_answer(answer, text(503, "couldn't read the file: No such file or directory"));
  const auto lines = log.lines();
  // Counts only lines that begin with this warning, so other log output doesn't disturb the test,
  // but a second report of the same failure would.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with(
                                "WARN glimmerbox_desktop::media: couldn't read a library file for "
                                "the window path=");
                          }),
            1)
      << ::testing::PrintToString(lines);
}

TEST(MediaFiles, ContentTypesTrustOnlyPictureVideoAndAudioTypes) {
  TempDir dir;
  struct Row {
    std::string name;
    std::optional<std::string> mime;
    std::string type;
  };
  // A usable stored type wins over the name, as a.bin with audio/mpeg shows, and its parameters
  // are kept. One without a slash, with a control character or with a byte outside ASCII is passed
  // over, and the name's ending decides. QuickTime is sent as video/mp4, whether the stored type
  // or the ending says so. An unknown or missing ending gives application/octet-stream.
  const std::vector<Row> rows = {
      {"a.png", "IMAGE/PNG", "image/png"},
      {"a.HEIF", "heif", "image/heic"},
      {"a.heic", std::nullopt, "image/heic"},
      {"a.mov", std::nullopt, "video/mp4"},
      {"a.mp4", "Video/QuickTime", "video/mp4"},
      {"a.bin", "audio/mpeg", "audio/mpeg"},
      {"a.jpg", "image/jpeg; charset=x", "image/jpeg; charset=x"},
      {"a.dng", std::nullopt, "image/x-adobe-dng"},
      {"a", std::nullopt, "application/octet-stream"},
      {"a.txt", std::nullopt, "application/octet-stream"},
      {"a.jpg", "image/jpeg\x01", "image/jpeg"},
      {"a.jpg", "image/jp\xC3\xA9g", "image/jpeg"},
  };
  std::vector<Row> all = rows;
  // Types that could run script in the web view are refused in any letter case, SVG included
  // although it is an image type. Each is tried with a name that gives a harmless type and with
  // .html, whose ending mustn't bring text/html back.
  for (const char* refused :
       {"text/html", "image/svg+xml", "Image/SVG+XML; charset=x", "application/javascript"}) {
    all.push_back({"a.jpg", refused, "image/jpeg"});
    all.push_back({"a.html", refused, "application/octet-stream"});
  }
  for (const Row& row : all) {
    SCOPED_TRACE(row.name + " " + row.mime.value_or("(none)"));
    const std::filesystem::path path = dir / row.name;
    glimmerbox_test::write_file(path, "xyz");
    const WindowFile window_file{path, row.mime};
    EXPECT_EQ(content_type_of(window_file), row.type);
    // On these three bytes the values give a whole answer, a one-byte part and a range past the
    // end. Content-Type has to be first and nosniff last in each of them, the error included.
    for (const std::optional<std::string>& range :
         {std::optional<std::string>(), std::optional<std::string>("bytes=0-0"),
          std::optional<std::string>("bytes=9-")}) {
      const MediaAnswer answer = serve_window_file(window_file, range, kCacheHour);
      ASSERT_FALSE(answer.headers.empty());
      EXPECT_EQ(answer.headers.front(),
                (std::pair<std::string, std::string>("Content-Type", row.type)));
      EXPECT_EQ(answer.headers.back(),
                (std::pair<std::string, std::string>("X-Content-Type-Options", "nosniff")));
    }
  }
  // A header HTTP would refuse makes the whole answer a 500.
  const MediaAnswer refused =
      protocol_response(200, {{"Content-Type", "a\r\nb"}}, std::string("x"));
  // The line break in the value would otherwise begin a new header line in the answer. The status
  // asked for was 200.
  EXPECT_EQ(refused.status, 500);
}

TEST(MediaFiles, RangesOnAHundredBytes) {
  TempDir dir;
  std::string content;
  // The pattern repeats after 50 bytes, so byte 50 equals byte 0; those two one-byte rows are told
  // apart by Content-Range.
  for (int i = 0; i < 100; ++i)
    content.push_back(static_cast<char>('A' + i % 50));
  const std::filesystem::path path = dir / "f.jpg";
  glimmerbox_test::write_file(path, content);
  glimmerbox_test::write_file(dir / "empty.jpg", "");
  // Both ends are inclusive, as in HTTP: part(90, 99) expects "bytes 90-99/100" and the ten bytes
  // from offset 90.
  const auto part = [&](std::uint64_t start, std::uint64_t end) {
    return Expected{
        206, file_headers("image/jpeg", kCacheHour, fmt::format("bytes {}-{}/100", start, end)),
        content.substr(start, end - start + 1)};
  };
  // A range that can't be served gets no body, but Content-Range still tells the file's size.
  const Expected refused{416, file_headers("image/jpeg", kCacheHour, "bytes */100"), ""};
  struct Row {
    std::optional<std::string> range;
    Expected expected;
  };
  // A suffix counts back from the end: -10 starts at 100 - 10 = 90, and -200 is held to the whole
  // file. An end past the file is cut to 99, while a start at 100 is refused. Plus signs and outer
  // blanks are accepted; a second range, another unit, a capital in "bytes" and a number over 64
  // bits are not. A value with a byte outside ASCII counts as no Range at all, so it gets 200 and
  // the whole file.
  const std::vector<Row> rows = {
      {"bytes=0-0", part(0, 0)},
      {"bytes=50-50", part(50, 50)},
      {"bytes=99-99", part(99, 99)},
      {"bytes=0-", part(0, 99)},
      {"bytes=-10", part(90, 99)},
      {"bytes=-200", part(0, 99)},
      {"bytes=90-500", part(90, 99)},
      {"bytes=+5-+6", part(5, 6)},
      {" \tbytes=10-19\t ", part(10, 19)},
      {"bytes=100-", refused},
      {"bytes=5-4", refused},
      {"bytes=-0", refused},
      {"bytes=-", refused},
      {"bytes=0-1,5-6", refused},
      {"items=0-5", refused},
      {"bytes=abc", refused},
      {"Bytes=0-5", refused},
      {"bytes=0-18446744073709551616", refused},
      {"bytes=0-5\xC3\xA9", Expected{200, file_headers("image/jpeg", kCacheHour, {}), content}},
      {std::nullopt, Expected{200, file_headers("image/jpeg", kCacheHour, {}), content}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range.value_or("(no Range)"));
    expect_answer(serve_window_file({path, std::nullopt}, row.range, kCacheHour), row.expected);
  }
  // An empty file has no byte that a range could name, so even a suffix or an open range is
  // refused.
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    SCOPED_TRACE(range);
    expect_answer(serve_window_file({dir / "empty.jpg", std::nullopt}, range, kCacheHour),
                  {416, file_headers("image/jpeg", kCacheHour, "bytes */0"), ""});
  }
}

TEST(MediaFiles, ALongRangeIsCutAndAWholeFileIsStreamed) {
  TempDir dir;
  const std::filesystem::path twenty = dir / "twenty.mp4";
  glimmerbox_test::write_file(twenty, "");
  // Growing an empty file sets its size without writing 20 MB of data.
  std::filesystem::resize_file(twenty, 20'000'000);
  const MediaAnswer cut = serve_window_file({twenty, std::nullopt}, "bytes=0-", kCacheHour);
  EXPECT_EQ(cut.status, 206);
  // The open range is cut to 8388608 bytes, so its last byte is 8388607. The total in
  // Content-Range stays the full size, from which a player can tell that there is more to ask for.
  EXPECT_EQ(cut.body_length(), kMaxRangeBytes);
  EXPECT_EQ(cut.headers[3],
            (std::pair<std::string, std::string>("Content-Range", "bytes 0-8388607/20000000")));

  // Far larger than any range: answered whole as a file body, read only as it is taken.
  const std::filesystem::path big = dir / "big.mp4";
  glimmerbox_test::write_file(big, "");
  // One byte more than 256 MiB.
  std::filesystem::resize_file(big, 268'435'457);
  // Taken before the answer is made, so that reading the file while building it would count as
  // well.
  const std::uint64_t before = bytes_read_by_process();
  const MediaAnswer whole = serve_window_file({big, std::nullopt}, std::nullopt, kCacheHour);
  ASSERT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.has_file_body());
  EXPECT_EQ(whole.body_length(), 268'435'457u);
  std::vector<char> piece(kStreamPieceBytes);
  auto read = read_body_piece(std::get<FileBody>(whole.body), 0, piece);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, kStreamPieceBytes);
  const std::uint64_t read_bytes = bytes_read_by_process() - before;
  // One piece was asked for, so at least that much was read. The room up to two pieces covers
  // small reads such as that of the counter itself, but not a second piece.
  EXPECT_GE(read_bytes, kStreamPieceBytes);
  EXPECT_LT(read_bytes, 2 * kStreamPieceBytes);
}

TEST(MediaFiles, AReadThatFailsMidwayEndsTheBodyWithOneWarning) {
  TempDir dir;
  const std::filesystem::path path = dir / "v.mp4";
  glimmerbox_test::write_file(path, std::string(3 * kStreamPieceBytes, 'v'));
  const MediaAnswer answer = serve_window_file({path, std::nullopt}, std::nullopt, kCacheHour);
  ASSERT_TRUE(answer.has_file_body());
  const FileBody& body = std::get<FileBody>(answer.body);
  std::vector<char> piece(kStreamPieceBytes);
  // The first piece arrives while the file still has its full length of three pieces.
  ASSERT_EQ(read_body_piece(body, 0, piece), kStreamPieceBytes);
  // The file shrinks while it is being sent.
  std::filesystem::resize_file(path, kStreamPieceBytes + 10);
  glimmerbox_core::log::Capture log;
  // Only 10 bytes are left at this offset where a whole piece is due. Returning them would pass
  // off a cut file as its real content, so the read has to fail.
  const auto failed = read_body_piece(body, kStreamPieceBytes, piece);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kEndedEarly);
  const auto lines = log.lines();
  // Exactly one line in the whole log: the failure is reported where the read happens and not a
  // second time.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], fmt::format("WARN glimmerbox_desktop::media: couldn't read a library file "
                                  "for the window path={} error=\"{}\"",
                                  path.string(), kEndedEarly));
}

}  // namespace
}  // namespace glimmerbox_desktop::media
