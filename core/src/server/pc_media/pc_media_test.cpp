// Previews made on the PC from media the tests make themselves: sizes, turning, flattening,
// video frames and the limits on what is read.

#include "core/src/server/pc_media/pc_media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "core/src/base/fd.h"
#include "core/src/log.h"
#include "core/src/server/pc_media/test_media.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server::pc_media {
namespace {

namespace fs = std::filesystem;
namespace media = glimmerbox_test::media;

// Runs the pure steps on tables of worked values, then sends generated photos and videos through
// decode_item and compares sizes, marks, pixels and error texts. Tests on the Decoding fixture
// write their bytes into a temporary folder of their own and use a PcMedia started in SetUp, which
// depends on the libraries having been started for the process. That is why a global environment
// is registered here during static initialisation: googletest owns it and sets it up before the
// first test. The last tests also capture the log and the standard error stream, to see what the
// libraries said and where it went.
[[maybe_unused]] ::testing::Environment* const kMediaLibraries =
    ::testing::AddGlobalTestEnvironment(new media::MediaLibraries);

// Rounding is to the nearest pixel: 1601 x 1200 scales by 1600/1601 to 1600 x 1199.25, so 1199,
// and its thumbnail is 1600 x 400/1199 = 533.8, so 534. At 12000 x 2000 the preview's short side
// is 267, already below 400, so the thumbnail stays as large as the preview. For 1 x 5000 the
// width would be 0.32 and is held at 1.
TEST(DerivedSizes, FollowTheLongAndShortSideRules) {
  struct Case {
    std::uint32_t width, height;
    int orientation;
    DerivedSizes sizes;
  };
  const Case cases[] = {
      {4032, 3024, 1, {1600, 1200, 533, 400}},
      {4032, 3024, 6, {1200, 1600, 400, 533}},
      {1920, 1080, 1, {1600, 900, 711, 400}},
      {1601, 1200, 1, {1600, 1199, 534, 400}},
      {1600, 1200, 1, {1600, 1200, 533, 400}},
      {12000, 2000, 1, {1600, 267, 1600, 267}},
      {300, 200, 1, {300, 200, 300, 200}},
      {1, 5000, 1, {1, 1600, 1, 1600}},
      // Only 5 to 8 swap; anything outside 1 to 8 is upright.
      {300, 200, 5, {200, 300, 200, 300}},
      {300, 200, 8, {200, 300, 200, 300}},
      {300, 200, 9, {300, 200, 300, 200}},
      {300, 200, 0, {300, 200, 300, 200}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derived_sizes(c.width, c.height, c.orientation), c.sizes)
        << c.width << "x" << c.height << " orientation " << c.orientation;
  }
}

// Angles are first brought into one turn, then to the nearest quarter: 450 becomes 90, -90 becomes
// 270, and 45.5 lies just past the midpoint between 0 and 90, so it counts as 90. NAN has no
// nearest quarter and must give 1.
TEST(VideoTurns, MapQuarterTurnsToOrientations) {
  const std::pair<double, int> cases[] = {{0, 1},   {90, 6},    {180, 3},  {270, 8},  {-90, 8},
                                          {450, 6}, {89.99, 6}, {-180, 3}, {45.5, 6}, {NAN, 1}};
  for (const auto& [degrees, orientation] : cases) {
    EXPECT_EQ(orientation_of_clockwise_turn(degrees), orientation) << degrees;
  }
}

TEST(CopyFrameRows, GivesTheSameTopDownRowsForEitherStrideSign) {
  // Three rows of 5 bytes, 8 bytes apart; the bottom-up buffer holds the same rows reversed.
  const std::vector<std::uint8_t> top_down = {1, 2,  3, 4, 5, 0,  0,  0,  6,  7, 8,
                                              9, 10, 0, 0, 0, 11, 12, 13, 14, 15};
  const std::vector<std::uint8_t> bottom_up = {11, 12, 13, 14, 15, 0, 0, 0, 6, 7, 8,
                                               9,  10, 0,  0,  0,  1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> packed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // With the stride 8 the rows start at bytes 0, 8 and 16. With -8 the first row is the one at
  // byte 16 and the walk goes down to byte 0, so both buffers pack to the same 15 bytes.
  EXPECT_EQ(copy_frame_rows(top_down, 5, 3, 8), packed);
  EXPECT_EQ(copy_frame_rows(bottom_up, 5, 3, -8), packed);

  // Too short for its rows, a row longer than the stride, no buffer at all: nothing.
  EXPECT_EQ(copy_frame_rows(std::span(top_down).first(20), 5, 3, 8), std::nullopt);
  // The last row needs no padding behind it, so three rows take 2 x 8 + 5 = 21 bytes, the exact
  // size of these buffers; 20 is one byte short in either direction.
  EXPECT_EQ(copy_frame_rows(std::span(bottom_up).first(20), 5, 3, -8), std::nullopt);
  EXPECT_EQ(copy_frame_rows(top_down, 9, 2, 8), std::nullopt);
  EXPECT_EQ(copy_frame_rows(std::span<const std::uint8_t>(), 5, 1, 8), std::nullopt);
  // A stride of 0 is refused even for a single row, where no second row would overlap it.
  EXPECT_EQ(copy_frame_rows(top_down, 5, 1, 0), std::nullopt);
}

// Each colour byte gains 255 - alpha. With alpha 128 that is 127, so 50, 0, 100 become 177, 127,
// 227. With alpha 100 it is 155, and 200 + 155 = 355 has to stop at 255 instead of wrapping round
// to 99.
TEST(FlattenOnWhite, ShowsPremultipliedPixelsOverWhite) {
  struct Case {
    std::vector<std::uint8_t> before, after;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255, 255}},              // transparent: white
      {{10, 200, 30, 255}, {10, 200, 30, 255}},          // opaque: unchanged
      {{50, 0, 100, 128}, {177, 127, 227, 255}},         // half: over white
      {{200, 200, 200, 100}, {255, 255, 255, 255}},      // never above 255
      {{0, 0, 0, 0, 7, 8}, {255, 255, 255, 255, 7, 8}},  // trailing bytes stay
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> pixels = c.before;
    flatten_on_white(pixels);
    EXPECT_EQ(pixels, c.after);
  }
}

TEST(Formats, AreToldByTheFilesFirstBytes) {
  // The view's length is passed on as it is, so zero bytes inside a sample count as content. The
  // samples need the sv suffix for the same reason: a plain literal would end at its first zero
  // byte.
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  using namespace std::string_view_literals;
  // Where a literal is split before "ftyp", the split is needed: f is a hexadecimal digit, so
  // "\x18ftyp" in one piece would be read as a single, too large escape. The brand after "ftyp"
  // decides between a still picture and a video, as both begin with the same kind of box.
  const std::pair<std::string_view, std::optional<PhotoFormat>> photos[] = {
      {"\xff\xd8\xff\xe0"sv, PhotoFormat::Jpeg},
      {"\x89PNG\r\n\x1a\n"sv, PhotoFormat::Png},
      {"GIF89a"sv, PhotoFormat::Gif},
      {"GIF87a"sv, PhotoFormat::Gif},
      {"RIFF\0\0\0\0WEBPVP8 "sv, PhotoFormat::Webp},
      {"II*\0"sv, PhotoFormat::Tiff},
      {"MM\0*"sv, PhotoFormat::Tiff},
      {"\0\0\0\x18"
       "ftypheic"sv,
       PhotoFormat::Heif},
      {"\0\0\0\x18"
       "ftypmif1"sv,
       PhotoFormat::Heif},
      {"\0\0\0\x1c"
       "ftypavif"sv,
       PhotoFormat::Heif},
      // A video's box, a RIFF that isn't WebP, documents, scripts and the too short.
      {"\0\0\0\x18"
       "ftypisom"sv,
       std::nullopt},
      {"RIFF\0\0\0\0AVI "sv, std::nullopt},
      {"%PDF-1.4"sv, std::nullopt},
      {"<svg "sv, std::nullopt},
      {"%!PS"sv, std::nullopt},
      {"push graphic-context"sv, std::nullopt},
      {"\xff\xd8"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& [text, format] : photos) {
    EXPECT_EQ(photo_format_of(bytes(text)), format) << text;
  }
  // A QuickTime file needn't begin with "ftyp"; "wide" and "moov" as the first box are accepted
  // too. The box's name stands behind a four-byte length, so the bare word "ftyp" at the start is
  // no container.
  const std::pair<std::string_view, std::optional<VideoContainer>> videos[] = {
      {"\0\0\0\x18"
       "ftypisom"sv,
       VideoContainer::QuickTime},
      {"\0\0\0\x14"
       "ftypqt  "sv,
       VideoContainer::QuickTime},
      {"\0\0\0\x08wide"sv, VideoContainer::QuickTime},
      {"\0\0\x10\0moov"sv, VideoContainer::QuickTime},
      {"\x1a\x45\xdf\xa3"sv, VideoContainer::Matroska},
      {"#EXTM3U\n"sv, std::nullopt},
      {"ffconcat version 1.0"sv, std::nullopt},
      {"\xff\xd8\xff\xe0"sv, std::nullopt},
      {"RIFF\0\0\0\0AVI "sv, std::nullopt},
      {"ftyp"sv, std::nullopt},
  };
  for (const auto& [text, container] : videos) {
    EXPECT_EQ(video_container_of(bytes(text)), container) << text;
  }
}

// Gives each test a fresh folder and a fresh PcMedia, so a test may change the context, as the one
// that turns video decoding off does, without touching the next.
class Decoding : public ::testing::Test {
 public:
  void SetUp() override {
    auto started = PcMedia::start();
    ASSERT_TRUE(started) << started.error().display();
    // PcMedia has no public default constructor and can't be assigned, so it is moved into an
    // optional here, once start has succeeded.
    media_.emplace(*std::move(started));
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    // The stream is a temporary that is closed at the end of this statement, so the bytes are in
    // the file before the path is handed to a decoder.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Goes through decode_item rather than decode_photo or decode_video, so that reading the file,
  // the choice between photo and video and the logging are tested along with the decoding.
  ReadResult<PreviewPair> decode(const fs::path& path, bool is_video = false) {
    return decode_item(*media_, path, is_video);
  }

  // Both pictures decode, are upright and hold no orientation.
  static void expect_upright(const PreviewPair& pair) {
    for (const JpegImage* jpeg : {&pair.preview, &pair.thumb}) {
      const auto decoded = media::decode_jpeg(jpeg->bytes);
      // A failed ASSERT leaves just this helper, not the test that called it, which carries on
      // with its next step.
      ASSERT_TRUE(decoded) << "not a JPEG";
      EXPECT_EQ(decoded->picture.width, static_cast<int>(jpeg->width));
      EXPECT_EQ(decoded->picture.height, static_cast<int>(jpeg->height));
      EXPECT_TRUE(media::upright_marks(decoded->picture)) << jpeg->width << "x" << jpeg->height;
      // The pixels are already turned, so an orientation left in the JPEG would make a viewer turn
      // them a second time.
      EXPECT_FALSE(decoded->has_orientation);
    }
  }
  static void expect_sizes(const PreviewPair& pair, DerivedSizes sizes) {
    EXPECT_EQ((DerivedSizes{pair.preview.width, pair.preview.height, pair.thumb.width,
                            pair.thumb.height}),
              sizes);
  }

  glimmerbox_test::TempDir dir_;
  std::optional<PcMedia> media_;
};

TEST_F(Decoding, EveryOrientationComesOutUprightAtItsSizes) {
  // 2000 x 1000 when shown: a 1600 x 800 preview and an 800 x 400 thumbnail.
  const media::Picture upright = media::marked_picture(2000, 1000);
  // 0 and 9 lie just outside the valid range and must be treated like 1. The sizes are the same
  // throughout because the picture as shown is 2000 x 1000 whichever way it is stored.
  for (int orientation = 0; orientation <= 9; ++orientation) {
    SCOPED_TRACE(orientation);
    const fs::path path = write("photo.jpg", media::tagged_jpeg(upright, orientation));
    const auto pair = decode(path);
    ASSERT_TRUE(pair) << pair.error().display();
    expect_sizes(*pair, {1600, 800, 800, 400});
    expect_upright(*pair);
  }
}

TEST_F(Decoding, AHeicWithOrientationSixComesOutUpright) {
  const media::Picture upright = media::marked_picture(300, 600);
  const std::string heic = media::heic_turned_by_irot(upright);
  ASSERT_FALSE(heic.empty()) << "libvips laid the HEIC out in another way";
  const fs::path path = write("photo.heic", heic);
  const auto pair = decode(path);
  ASSERT_TRUE(pair) << pair.error().display();
  // Neither limit is reached: the long side is 600 and the short side 300, below the thumbnail's
  // 400, so both pictures keep the size of the source.
  expect_sizes(*pair, {300, 600, 300, 600});
  expect_upright(*pair);
}

TEST_F(Decoding, TransparentAreasOfAPngBecomeWhite) {
  const fs::path path = write("picture.png", media::half_transparent_png(200, 100));
  const auto pair = decode(path);
  ASSERT_TRUE(pair) << pair.error().display();
  for (const JpegImage* jpeg : {&pair->preview, &pair->thumb}) {
    const auto decoded = media::decode_jpeg(jpeg->bytes);
    ASSERT_TRUE(decoded);
    const media::Picture& p = decoded->picture;
    // The two points lie in the middle of the left and right halves, at x = 25 and x = 175 of 200,
    // far from the edge between them, where scaling and JPEG compression mix the colours. The
    // tolerances allow for the lossy encoding.
    EXPECT_TRUE(media::near(p.at(p.width / 8, p.height / 2), {255, 255, 255}, 8));
    EXPECT_TRUE(media::near(p.at(p.width * 7 / 8, p.height / 2), {20, 40, 220}, 20));
  }
}

TEST_F(Decoding, PhotosOutsideEightBitColourComeOutAsColourJpegs) {
  // A mid grey in one band of 8 bits and in three bands of 16 bits: each must still be turned
  // into 8-bit sRGB, not passed to the encoder as it is.
  const media::VipsPointer grey(vips_image_new_from_memory_copy(
      std::vector<std::uint8_t>(300 * 200, 128).data(), 300 * 200, 300, 200, 1, VIPS_FORMAT_UCHAR));
  ASSERT_TRUE(grey);
  grey->Type = VIPS_INTERPRETATION_B_W;
  // 128 x 257 = 32896 is the same grey in 16 bits as 128 is in 8, since 255 x 257 = 65535. The
  // length is given in bytes: three bands of two bytes for each pixel. libvips copies the samples,
  // so the vector may be a temporary.
  const media::VipsPointer wide(
      vips_image_new_from_memory_copy(std::vector<std::uint16_t>(300 * 200 * 3, 128 * 257).data(),
                                      300 * 200 * 3 * 2, 300, 200, 3, VIPS_FORMAT_USHORT));
  ASSERT_TRUE(wide);
  // The interpretation tells libvips what the bands mean; the conversion to sRGB depends on it,
  // not just on the number and depth of the bands.
  wide->Type = VIPS_INTERPRETATION_RGB16;
  const std::pair<const char*, std::string> photos[] = {
      {"grey.jpg", media::saved(grey.get(), ".jpg")},
      {"wide.png", media::saved(wide.get(), ".png")},
  };
  for (const auto& [name, bytes] : photos) {
    SCOPED_TRACE(name);
    const auto pair = decode(write(name, bytes));
    ASSERT_TRUE(pair) << pair.error().display();
    for (const JpegImage* jpeg : {&pair->preview, &pair->thumb}) {
      const auto decoded = media::decode_jpeg(jpeg->bytes);
      ASSERT_TRUE(decoded) << "not a 3-band 8-bit JPEG";
      const media::Picture& p = decoded->picture;
      EXPECT_TRUE(media::near(p.at(p.width / 2, p.height / 2), {128, 128, 128}, 6));
    }
  }
}

// Both videos are smaller than the limits, so preview and thumbnail keep the frame's size and what
// is left to see is the turning.
TEST_F(Decoding, APlainAndAPortraitVideoComeOutUpright) {
  const media::Picture plain = media::marked_picture(64, 32);
  const fs::path plain_path = dir_.path() / "plain.mp4";
  ASSERT_TRUE(media::write_h264_mp4(plain_path, 64, 32, {plain, plain, plain}));
  const auto flat = decode(plain_path, true);
  ASSERT_TRUE(flat) << flat.error().display();
  expect_sizes(*flat, {64, 32, 64, 32});
  expect_upright(*flat);

  // As a phone records a portrait video: the stored frames lie turned, the matrix turns them.
  const media::Picture portrait = media::stored_for(media::marked_picture(32, 64), 6);
  const fs::path turned_path = dir_.path() / "portrait.mp4";
  ASSERT_TRUE(media::write_h264_mp4(turned_path, 64, 32, {portrait, portrait},
                                    media::phone_portrait_matrix(32)));
  const auto turned = decode(turned_path, true);
  ASSERT_TRUE(turned) << turned.error().display();
  expect_sizes(*turned, {32, 64, 32, 64});
  expect_upright(*turned);
}

TEST_F(Decoding, VideosThatCantGiveAFrameSayWhy) {
  // Packets that give no picture: the end of the file first, or the limit of packets read.
  for (const int packets : {5, kMaxVideoPacketsWithoutFrame + 10}) {
    const fs::path empty = dir_.path() / fmt::format("frameless-{}.mp4", packets);
    ASSERT_TRUE(media::write_h264_mp4(empty, 64, 32, {}, std::nullopt, packets));
    const auto no_frame = decode(empty, true);
    ASSERT_FALSE(no_frame);
    EXPECT_EQ(no_frame.error().display(), "the video has no frame to show") << packets;
  }

  const auto missing = decode(dir_.path() / "missing.mp4", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_EQ(missing.error().display(), "couldn't read " + (dir_.path() / "missing.mp4").string() +
                                           ": No such file or directory");

  const media::Picture plain = media::marked_picture(64, 32);
  const fs::path video = dir_.path() / "plain.mp4";
  ASSERT_TRUE(media::write_h264_mp4(video, 64, 32, {plain}));
  // The file decodes otherwise, so the error can come from nothing but this switch.
  media_->video_decoding_available = false;
  const auto off = decode(video, true);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(), "video decoding isn't available on this PC");
  // A missing file is still a read failure first.
  EXPECT_TRUE(decode(dir_.path() / "missing.mp4", true).error().is_io());
}

TEST_F(Decoding, PhotoFilesAboveTheLimitAreNotRead) {
  const auto sparse = [&](const std::string& name, off_t size) {
    // Extending an empty file with ftruncate makes it sparse: it reports the full length and reads
    // as zeros without taking 256 MB of disk. The checks are EXPECT, not ASSERT, because ASSERT
    // can't be used in a lambda that returns a value.
    const fs::path path = dir_.path() / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  // One byte above the limit. The refusal is a text error and not an Io error, as the file could
  // be reached and its size is the reason.
  const auto over = decode(sparse("over.jpg", 268'435'457));
  ASSERT_FALSE(over);
  EXPECT_FALSE(over.error().is_io());
  EXPECT_EQ(over.error().display(),
            "the file is 268435457 bytes; photos over 268435456 aren't read");

  // Exactly at the limit the file is still read whole, so decoding it fails for its content and
  // not for its size.
  const fs::path at_limit = sparse("at-limit.jpg", 268'435'456);
  const auto read = read_photo_capped(at_limit);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->size(), 268'435'456u);
  const auto undecodable = decode(at_limit);
  ASSERT_FALSE(undecodable);
  // Whichever decoder takes it up, its own text says why it can't.
  const std::string text = undecodable.error().display();
  EXPECT_TRUE(text.starts_with("no decoder for this file: ") ||
              text.starts_with("decoding the photo: "))
      << text;

  // The name claims a JPEG, but the first bytes decide.
  const auto not_a_picture = decode(write("notes.jpg", "these are words, not a picture"));
  ASSERT_FALSE(not_a_picture);
  EXPECT_TRUE(not_a_picture.error().display().starts_with("no decoder for this file: "));
}

TEST_F(Decoding, AHugePictureThatWouldBeDecodedWholeIsRefusedBeforeDecoding) {
  // A GIF of a few bytes: a 12000 x 10000 screen whose one pixel lies in its far corner, so that
  // its decoder would hold 480 MB.
  const auto gif = [](std::uint16_t x, std::uint16_t y) {
    // The lengths are given because the pieces contain zero bytes, at which a plain literal would
    // end. The first two pieces take 13 + 6 = 19 bytes and the third begins with one more, so the
    // pixel's position is written at offsets 20 and 22.
    std::string bytes = std::string("GIF89a\xe0\x2e\x10\x27\x80\0\0", 13) +
                        std::string("\0\0\0\xff\xff\xff", 6) + std::string("\x2c\0\0\0\0", 5) +
                        std::string("\x01\0\x01\0\0\x02\x02\x44\x01\0\x3b", 12);
    media::write_le16(bytes, 20, x);
    media::write_le16(bytes, 22, y);
    return bytes;
  };
  // The size that counts reaches from the corner to the far edge of the pixel: 11999 + 1 by 9999 +
  // 1 is 120,000,000 pixels, above the limit of 100,000,000. With the pixel at 99, 49 the same
  // file counts as 100 x 50, although its screen size is unchanged.
  const auto refused = decode(write("huge.gif", gif(11999, 9999)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "decoding the photo: it is 12000 x 10000 pixels, and pictures of its kind over "
            "100000000 pixels aren't read");
  // With its pixel near the top left it is a small picture.
  const auto pair = decode(write("small.gif", gif(99, 49)));
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_EQ(pair->preview.width, 100u);
  EXPECT_EQ(pair->preview.height, 50u);
}

// The lines of `text` that aren't our log's (whose writer is the standard error stream here).
std::string foreign_lines(const std::string& text) {
  std::string foreign;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline ends at the end of the text; start then lies one past it and
    // the loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Our log puts one word before the level, so the comparison begins after the first space. A
    // line without a space is compared whole, can't match and counts as foreign.
    const std::size_t level = line.find(' ');
    const std::string rest = level == std::string::npos ? line : line.substr(level + 1);
    if (!rest.starts_with("INFO glimmerbox_") && !rest.starts_with("WARN glimmerbox_")) {
      foreign += line + "\n";
    }
  }
  return foreign;
}

// What the process writes to its standard error stream while it lives.
class StandardError {
 public:
  // The redirection is done on the descriptor, not on the stderr stream, so that libraries writing
  // to either are caught. The file is unlinked at once and lives on through its descriptor alone.
  // Flushing before dup2 sends text that was buffered earlier to the old stream and keeps it out
  // of the capture.
  StandardError() : saved_(::dup(STDERR_FILENO)) {
    const std::string name = (std::filesystem::temp_directory_path() / "gx-stderr-XXXXXX").string();
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    file_.reset(::mkstemp(path.data()));
    ::unlink(path.data());
    std::fflush(stderr);
    ::dup2(file_.get(), STDERR_FILENO);
  }
  // Puts the stream back even when a failed ASSERT leaves the test before text() was called.
  ~StandardError() { restore(); }
  // Ends the capture before reading, so what is written later isn't included. The duplicated
  // descriptor shares its file offset with file_, which therefore stands behind the last write and
  // has to go back to the start.
  std::string text() {
    restore();
    std::string text;
    char buffer[4096];
    ssize_t n;
    ::lseek(file_.get(), 0, SEEK_SET);
    while ((n = ::read(file_.get(), buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  // saved_ is valid just while the stream is redirected, so a second call, such as the
  // destructor's after text(), does nothing. The flush comes before dup2 so that buffered text
  // still reaches the file.
  void restore() {
    if (saved_.valid()) {
      std::fflush(stderr);
      ::dup2(saved_.get(), STDERR_FILENO);
      saved_.reset();
    }
  }
  UniqueFd saved_;
  UniqueFd file_;
};

TEST_F(Decoding, HostileAndDamagedFilesGiveTheirProblemAndOpenNothingElse) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  const media::Picture frame = media::marked_picture(64, 32);
  ASSERT_TRUE(media::write_h264_mp4(outside / "clip.mp4", 64, 32, {frame, frame}));
  std::ofstream(outside / "photo.jpg", std::ios::binary) << media::tagged_jpeg(frame, 1);
  const fs::path items = dir_.path() / "items";
  fs::create_directories(items);

  struct Case {
    media::HostileFile file;
    bool video;
    std::string problem;  // the start of the display text
  };
  std::vector<Case> cases;
  for (auto& file : media::hostile_videos(outside / "clip.mp4", outside / "photo.jpg")) {
    // The image sequence's first picture is a good photo; the rest are no photo either.
    const bool a_picture = file.name.ends_with(".jpg");
    // The file is copied here because it may be used again below; the last use moves it.
    cases.push_back({file, true, "no decoder for this video: "});
    if (!a_picture) {
      cases.push_back({std::move(file), false, "no decoder for this file: "});
    }
  }
  for (auto& file : media::hostile_photos(outside / "photo.jpg")) {
    cases.push_back({file, false, "no decoder for this file: "});
    cases.push_back({std::move(file), true, "no decoder for this video: "});
  }
  for (auto& file : media::damaged_photos()) {
    cases.push_back({std::move(file), false, "decoding the photo: "});
  }
  // A video cut short inside its frames (its index first, as phones write it).
  {
    // Noise, so that the first frame takes many kilobytes; the cut lies 1000 bytes into it.
    media::Picture noise = media::marked_picture(320, 240);
    // A fixed seed gives the same noise in each run. The unsigned product wraps at 32 bits by
    // definition, and the top byte is taken because the low bits of such a generator repeat after
    // a short period.
    std::uint32_t state = 7;
    for (std::uint8_t& byte : noise.rgb) {
      state = state * 1103515245U + 12345U;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    ASSERT_TRUE(media::write_h264_mp4(items / "whole.mp4", 320, 240, {noise, noise}, std::nullopt,
                                      0, true));
    const std::string whole = glimmerbox_test::read_file(items / "whole.mp4");
    const std::size_t data = whole.find("mdat");
    ASSERT_NE(data, std::string::npos);
    // Makes sure the cut really removes frame data: well over 19,000 bytes are lost, not just a
    // tail the decoder could do without.
    ASSERT_GT(whole.size(), data + 20'000);
    cases.push_back({{"cut.mp4", whole.substr(0, data + 1000)}, true, "decoding the video: "});
  }

  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // Set after the files outside were written, so that their making isn't reported. A watch on a
  // folder also reports its files being opened or read.
  ASSERT_GE(::inotify_add_watch(watch.get(), outside.c_str(), IN_OPEN | IN_ACCESS), 0);
  log::Capture captured;
  StandardError standard_error;
  // Problems are collected first and compared after the loop, so that the captured stretch holds
  // the decoding and not the test's own output.
  std::vector<std::string> problems;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    // The number keeps the paths apart when the same file is tried as a photo and as a video,
    // which the count of log lines per path below relies on. The name stays at the end, so its
    // extension is kept.
    const fs::path path = items / fmt::format("{}-{}", n, cases[n].file.name);
    std::ofstream(path, std::ios::binary) << cases[n].file.bytes;
    const auto decoded = decode(path, cases[n].video);
    problems.push_back(decoded ? "decoded" : decoded.error().display());
  }
  const std::string written = standard_error.text();

  for (std::size_t n = 0; n < cases.size(); ++n) {
    EXPECT_TRUE(problems[n].starts_with(cases[n].problem))
        << cases[n].file.name << (cases[n].video ? " as a video: " : " as a photo: ")
        << problems[n];
  }
  char events[4096];
  // The descriptor doesn't block, so with no event waiting read gives -1 at once; a positive
  // length would mean that something outside was touched.
  EXPECT_LE(::read(watch.get(), events, sizeof events), 0) << "a file outside was opened";
  EXPECT_EQ(foreign_lines(written), "");
  // At most one line per file, naming it.
  std::map<std::string, int> told;
  for (const std::string& line : captured.lines()) {
    if (line.starts_with("WARN glimmerbox_core::server::pc_media: ")) {
      const std::size_t at = line.find("path=");
      ASSERT_NE(at, std::string::npos) << line;
      // The key is the path from behind "path=" to the next space. Files about which nothing was
      // logged don't appear in the map, so the check below is for at most one line.
      ++told[line.substr(at + 5, line.find(' ', at) - at - 5)];
    }
  }
  for (const auto& [path, count] : told) {
    EXPECT_EQ(count, 1) << path;
  }
}

TEST_F(Decoding, TheLibrariesMessagesAboutOneFileBecomeOneLine) {
  const fs::path path = write("short.png", media::png_with_fewer_rows(3000, 5, 3000));
  log::Capture captured;
  StandardError standard_error;
  {
    const auto decoded = decode(path);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().display().starts_with("decoding the photo: "))
        << decoded.error().display();
  }
  EXPECT_EQ(foreign_lines(standard_error.text()), "");
  int lines = 0;
  for (const std::string& line : captured.lines()) {
    if (line.starts_with("WARN glimmerbox_core::server::pc_media: ")) {
      ++lines;
      EXPECT_NE(line.find("path=" + path.string()), std::string::npos) << line;
      EXPECT_NE(line.find("message=\"libvips: "), std::string::npos) << line;
    }
  }
  // Here exactly one line is wanted: none would mean the libraries' messages were lost, several
  // that they weren't gathered per file.
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace glimmerbox_core::server::pc_media
