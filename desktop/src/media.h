#pragma once
// The window's media: thumbnails, previews, removed items' thumbnails and library files by
// address, whole or by one byte range, as a status, headers and a body. Knows nothing of the web
// view or of sockets: the "glimmerbox" scheme and the loopback media listener both carry its
// answers as they stand.
//
//   thumb/<asset_key>, preview/<asset_key>, removed-thumb/<asset_key>, file/<asset_key>/<n>
//
// A whole file is a file body that the transport reads as the web view takes it, so that no
// answer holds more than a range's worth of a file in memory, however large the video.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/base/fd.h"
#include "core/src/server/state.h"
#include "core/src/server/store/browse.h"

namespace glimmerbox_desktop::host {
class App;
}

namespace glimmerbox_desktop::media {

inline constexpr std::string_view kLogTarget = "glimmerbox_desktop::media";

// A range answer holds at most this many bytes; a longer range is cut to its start.
inline constexpr std::uint64_t kMaxRangeBytes = 8'388'608;
// A transport reads a file body in pieces of at most this many bytes.
inline constexpr std::size_t kStreamPieceBytes = 1024 * 1024;
inline constexpr std::size_t kMaxKeyChars = 128;

inline constexpr std::string_view kCacheForever = "private, max-age=31536000, immutable";
inline constexpr std::string_view kCacheHour = "private, max-age=3600";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNoSuchAddress = "no such address";
inline constexpr std::string_view kNotAnItem = "not an item";
inline constexpr std::string_view kNotAFileNumber = "not a file number";
inline constexpr std::string_view kNoSuchFile = "no such file";
inline constexpr std::string_view kCouldntRead = "couldn't read the file: {}";
inline constexpr std::string_view kReadFailedLog = "couldn't read a library file for the window";
inline constexpr std::string_view kEndedEarly = "the file ended before its recorded size";

struct MediaRequest {
  // As the web view sent it: without the query, never percent-decoded.
  std::string path;
  // The first Range header's bytes as they came, or none.
  std::optional<std::string> range;
};

// A whole file, read by the transport from its start.
struct FileBody {
  glimmerbox_core::UniqueFd fd;
  std::uint64_t length = 0;
  // For the one WARN line of a read that fails once the answer has begun.
  std::filesystem::path path;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct MediaAnswer {
  int status = 0;
  // In order; a transport adds only what its own framing needs (the length).
  Headers headers;
  // An error text or the bytes of a range, or a whole file.
  std::variant<std::string, FileBody> body;

  [[nodiscard]] bool has_file_body() const { return std::holds_alternative<FileBody>(body); }
  // The body's length in bytes.
  [[nodiscard]] std::uint64_t body_length() const;
};

// The standard reason phrase of the statuses answered here.
[[nodiscard]] std::string_view reason_phrase(int status);

// The whole routing: the served library first (503 "No library is being served." without one,
// for every address), then the address, the lookup under the store lock, and the file opened and
// answered after the lock is released.
[[nodiscard]] MediaAnswer window_protocol(host::App& app, const MediaRequest& request);
// window_protocol with the served library (or why there is none) already taken.
[[nodiscard]] MediaAnswer route_media(
    const std::expected<glimmerbox_core::server::ServerState, std::string>& served,
    const MediaRequest& request);

// 400 "not an item" unless the key is 1 to kMaxKeyChars ASCII letters and digits.
[[nodiscard]] std::optional<MediaAnswer> check_item_key(std::string_view key);

// The content type a file is sent with: a recorded picture, video or audio type (never SVG, only
// visible ASCII), else the name's extension; "video/quicktime" goes as "video/mp4".
[[nodiscard]] std::string content_type_of(const glimmerbox_core::server::browse::WindowFile& file);

// Bytes start to end of a file, both included.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The one range of a Range value (a single "bytes=" range, first-last, first- or -suffix) on a
// file of `size` bytes, cut to at most kMaxRangeBytes; none when it can't be served.
[[nodiscard]] std::optional<Span> parse_range(std::string_view value, std::uint64_t size);

// The file answer: 200 with a file body without a usable Range, 206 with one range of at most
// kMaxRangeBytes read whole, 416 for a range that can't be served.
[[nodiscard]] MediaAnswer serve_window_file(const glimmerbox_core::server::browse::WindowFile& file,
                                            const std::optional<std::string>& range,
                                            std::string_view cache_control);

// The answer with its body, or 500 with the reason when a header can't go into an HTTP answer.
[[nodiscard]] MediaAnswer protocol_response(int status, Headers headers,
                                            std::variant<std::string, FileBody> body);
// 503 "couldn't read the file: {}", after the WARN line.
[[nodiscard]] MediaAnswer file_read_failed(const std::filesystem::path& path,
                                           std::string_view error);
[[nodiscard]] MediaAnswer no_such_file();
// An error answer: the status, a text/plain type and the text.
[[nodiscard]] MediaAnswer error_answer(int status, std::string_view text);

// Reads the body's next piece at `offset` into `buffer` (at most its size, never past the
// length); gives how many bytes came, 0 only at the end. A failure, a file that ends before its
// length included, is logged once (the WARN above) and gives its text: the transport then cuts
// the answer short. Blocking.
[[nodiscard]] std::expected<std::size_t, std::string> read_body_piece(const FileBody& body,
                                                                      std::uint64_t offset,
                                                                      std::span<char> buffer);

}  // namespace glimmerbox_desktop::media
