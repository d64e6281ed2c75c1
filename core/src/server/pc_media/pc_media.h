#pragma once
// Turning one library file (a photo, or the first frame of a video) into an upright JPEG preview
// and JPEG thumbnail, with libvips for photos, scaling, turning and encoding and the FFmpeg
// libraries for video frames. Nothing here knows the index or the library: it is given a path
// and whether the file is a video.
//
// The order is fixed: the picture is scaled first (photos through libvips's shrink-on-load), then
// turned upright and flattened on white, so that only preview-sized pixels are turned; the
// thumbnail is scaled from the finished preview, never from the source.
//
// What is decoded is outside input (a phone's upload), so only the formats a phone or a camera
// writes are read, each by the one decoder named for it from the file's own first bytes; every
// other file is "no decoder for ..." whatever its name. Nothing read may open a second file or
// address (no playlists, scripts or image sequences). A damaged file fails at its first error
// instead of becoming a grey or black picture. What the libraries have to say goes into our log,
// at most one line per file.
//
// libvips must have been started once, on the main thread, by start_media_libraries before any
// PcMedia is made. A PcMedia belongs to the thread that made it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace glimmerbox_core::server::pc_media {

// Photo files above this size are refused before reading; a file of exactly this size is read.
inline constexpr std::uint64_t kMaxPhotoFileBytes = 268'435'456;
// Pictures that are decoded whole into memory (GIF, WebP and HEIF always, progressive JPEGs and
// interlaced PNGs) are read only up to this many pixels; the others are read while they are
// scaled, at any size.
inline constexpr std::uint64_t kMaxWholePhotoPixels = 100'000'000;
// The preview's long side at most, never enlarged.
inline constexpr double kPreviewLongSide = 1600.0;
// The thumbnail's short side, never enlarged and never larger than the preview.
inline constexpr double kThumbShortSide = 400.0;
// Packets of the video stream read without a decoded frame before giving up.
inline constexpr int kMaxVideoPacketsWithoutFrame = 30;
// Our JPEG quality, for previews and thumbnails alike.
inline constexpr int kJpegQuality = 85;
// FFmpeg's demuxers that may open a video: the MP4/QuickTime family and Matroska/WebM.
inline constexpr const char* kVideoDemuxers = "mov,matroska";
// The one protocol FFmpeg may use.
inline constexpr const char* kVideoProtocols = "file";

// ---- Errors ----

struct ReadErrorText {
  std::string message;
};
// The file itself couldn't be reached or read.
struct ReadErrorIo {
  std::filesystem::path path;
  std::error_code error;
};

class ReadError {
 public:
  using Text = ReadErrorText;
  using Io = ReadErrorIo;

  ReadError(Text text) : value_(std::move(text)) {}  // NOLINT: errors convert
  ReadError(Io io) : value_(std::move(io)) {}        // NOLINT
  [[nodiscard]] static ReadError text(std::string message) { return Text{std::move(message)}; }

  [[nodiscard]] bool is_io() const { return std::holds_alternative<Io>(value_); }
  // The message unchanged, or "couldn't read {path}: {error}".
  [[nodiscard]] std::string display() const;

 private:
  std::variant<Text, Io> value_;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// ---- Results ----

struct JpegImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Both upright (the orientation already applied).
struct PreviewPair {
  JpegImage thumb;
  JpegImage preview;
};

// ---- Formats ----

// The still-image formats that are decoded; DNG is a TIFF and is read as one (its first image).
enum class PhotoFormat { Jpeg, Png, Heif, Webp, Gif, Tiff };
// The video containers that are opened.
enum class VideoContainer { QuickTime, Matroska };

// The format the file's first bytes say it is in; none for every other file.
[[nodiscard]] std::optional<PhotoFormat> photo_format_of(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<VideoContainer> video_container_of(std::span<const std::uint8_t> bytes);

// ---- Starting ----

// Starts libvips for the process, with its operations that aren't meant for untrusted input
// blocked, and sends libvips's and FFmpeg's messages into our log. Call once, on the main
// thread, before any other thread uses them; a later call changes nothing. The error is the
// library's own text.
[[nodiscard]] std::expected<void, std::string> start_media_libraries(const char* program);

// The media context of one thread.
class PcMedia {
 public:
  // Checks that the media libraries were started; "starting the image library: {}" when not.
  [[nodiscard]] static ReadResult<PcMedia> start();

  PcMedia(PcMedia&& other) noexcept;
  PcMedia& operator=(PcMedia&&) = delete;
  PcMedia(const PcMedia&) = delete;
  PcMedia& operator=(const PcMedia&) = delete;
  // Releases what libvips keeps for this thread.
  ~PcMedia();

  // Whether videos can be decoded; photos can be either way. A test turns it off.
  bool video_decoding_available = true;

 private:
  PcMedia() = default;
  bool owner_ = true;
};

// ---- Decoding ----

// One item's file: a photo (read whole, decoded from memory) or a video's first frame. What the
// libraries said meanwhile is logged as one WARN line.
[[nodiscard]] ReadResult<PreviewPair> decode_item(PcMedia& media, const std::filesystem::path& path,
                                                  bool is_video);

// The whole file, when it is at most kMaxPhotoFileBytes long.
[[nodiscard]] ReadResult<std::string> read_photo_capped(const std::filesystem::path& path);

// A photo's first page; its orientation from the decoder's orientation field (1 to 8, anything
// else counts as 1).
[[nodiscard]] ReadResult<PreviewPair> decode_photo(PcMedia& media,
                                                   std::span<const std::uint8_t> bytes);

// The best video stream's first frame, turned as the stream's display matrix says. Only the file
// itself is opened.
[[nodiscard]] ReadResult<PreviewPair> decode_video(PcMedia& media,
                                                   const std::filesystem::path& path);

// ---- Pure steps ----

// The sizes of both pictures for a source of width x height (before turning) shown in
// `orientation`: the preview's long side at most 1600, the thumbnail's short side 400 and never
// larger than the preview, no side below 1; displayed sides swapped for orientations 5 to 8.
struct DerivedSizes {
  std::uint32_t preview_width = 0;
  std::uint32_t preview_height = 0;
  std::uint32_t thumb_width = 0;
  std::uint32_t thumb_height = 0;
  bool operator==(const DerivedSizes&) const = default;
};
[[nodiscard]] DerivedSizes derived_sizes(std::uint32_t width, std::uint32_t height,
                                         int orientation);

// Orientation 1 to 8 as given; anything else is 1 (upright).
[[nodiscard]] int normalised_orientation(long long value);

// The orientation that shows a frame as a clockwise turn of `degrees` does: 90 is 6, 180 is 3,
// 270 is 8 (after bringing the angle into 0 to 359 and to the nearest quarter turn); else 1.
[[nodiscard]] int orientation_of_clockwise_turn(double degrees);

// `rows` rows of `row_length` bytes, `stride` bytes apart in `frame` (negative: stored bottom-up,
// the first row at the far end), packed top-down; none when the frame is too short for them.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> copy_frame_rows(
    std::span<const std::uint8_t> frame, std::size_t row_length, std::size_t rows,
    std::int64_t stride);

// Four-byte pixels whose fourth byte is alpha and whose colour bytes are premultiplied by it,
// shown over white, in place: each colour byte gains 255 - alpha (at most 255), alpha becomes
// 255. The colour bytes are treated alike, so their order doesn't matter. Trailing bytes beyond a
// whole pixel are left alone.
void flatten_on_white(std::span<std::uint8_t> pixels);

}  // namespace glimmerbox_core::server::pc_media
